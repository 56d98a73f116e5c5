'use strict';
// Media capture arrives with the web client.
