'use strict';
// The client application arrives with the web client.
document.getElementById('status').textContent = 'Bereit.';
