// The Go side of bench/direct_send: the same direct_send exchange as two
// messenger instances, done by two Go programs on x/crypto/ssh, so that the
// benchmark can put our figures next to a mature stack in the same run.
//
//	direct_go id SEEDHEX
//	direct_go receive ADDR SEEDHEX ALLOWID[,ALLOWID...] DIR
//	direct_go page HTTPADDR TOKEN SEEDHEX DIR PEERID PEERADDR
//
// receive is the receiving device: SSH on ADDR, four sessions at a time,
// every message validated, hashed and stored durably under DIR before the
// receipt goes out. page is the sending device together with its page side:
// an HTTP server that takes the page's "direct_send" action on POST /rpc,
// stores the message, delivers it and stores it again as delivered. Both
// print READY (page: READY and its address) once they listen.
package main

import (
	"crypto/ed25519"
	"encoding/base64"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"path/filepath"
	"strings"
	"time"

	"golang.org/x/crypto/ssh"
)

const (
	user        = "orlix-direct"
	channelType = "quorvel-direct-v1"
	deadline    = 60 * time.Second
	sessions    = 4
	bodyLimit   = 7100000
	maxOpens    = 8
)

func fatal(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, format+"\n", args...)
	os.Exit(1)
}

func key(seedHex string) ed25519.PrivateKey {
	seed, err := hex.DecodeString(seedHex)
	if err != nil || len(seed) != ed25519.SeedSize {
		fatal("bad seed")
	}
	return ed25519.NewKeyFromSeed(seed)
}

func deviceID(public []byte) string { return base64.RawURLEncoding.EncodeToString(public) }

func publicKey(id string) ssh.PublicKey {
	raw, err := base64.RawURLEncoding.Strict().DecodeString(id)
	if err != nil || len(raw) != ed25519.PublicKeySize {
		fatal("bad device id")
	}
	k, err := ssh.NewPublicKey(ed25519.PublicKey(raw))
	if err != nil {
		fatal("%v", err)
	}
	return k
}

func newStore(dir string) *store {
	threads := filepath.Join(dir, "threads")
	if err := os.MkdirAll(threads, 0700); err != nil {
		fatal("%v", err)
	}
	return &store{threads: threads}
}

// receive: the receiving device.
func receive(addr, seedHex, allowIDs, dir string) {
	signer, err := ssh.NewSignerFromKey(key(seedHex))
	if err != nil {
		fatal("%v", err)
	}
	allowed := map[string]bool{}
	for _, id := range strings.Split(allowIDs, ",") {
		allowed[string(publicKey(id).Marshal())] = true
	}
	config := &ssh.ServerConfig{
		PublicKeyCallback: func(meta ssh.ConnMetadata, offered ssh.PublicKey) (*ssh.Permissions, error) {
			if meta.User() != user || !allowed[string(offered.Marshal())] {
				return nil, fmt.Errorf("refused")
			}
			raw := offered.(ssh.CryptoPublicKey).CryptoPublicKey().(ed25519.PublicKey)
			return &ssh.Permissions{Extensions: map[string]string{"id": deviceID(raw)}}, nil
		},
	}
	config.AddHostKey(signer)
	s := newStore(dir)
	listener, err := net.Listen("tcp", addr)
	if err != nil {
		fatal("listen: %v", err)
	}
	fmt.Println("READY")
	slots := make(chan struct{}, sessions)
	for {
		conn, err := listener.Accept()
		if err != nil {
			fatal("accept: %v", err)
		}
		select {
		case slots <- struct{}{}:
			go func() {
				defer func() { <-slots }()
				session(conn, config, s)
			}()
		default:
			conn.Close()
		}
	}
}

func session(conn net.Conn, config *ssh.ServerConfig, s *store) {
	defer conn.Close()
	conn.SetDeadline(time.Now().Add(deadline))
	server, chans, reqs, err := ssh.NewServerConn(conn, config)
	if err != nil {
		return
	}
	defer server.Close()
	go ssh.DiscardRequests(reqs)
	sender := server.Permissions.Extensions["id"]
	opens := 0
	for incoming := range chans {
		if opens++; opens > maxOpens {
			return
		}
		if incoming.ChannelType() != channelType {
			incoming.Reject(ssh.Prohibited, "Nicht erlaubt")
			continue
		}
		channel, requests, err := incoming.Accept()
		if err != nil {
			return
		}
		go ssh.DiscardRequests(requests)
		var m wire
		if doc, err := readDocument(channel); err == nil && decodeStrict(doc, &m) == nil {
			if stored, hash, err := s.save(sender, false, true, m, "", nil); err == nil {
				channel.Write(append(encode(receipt{true, stored.ID, hash}), '\n'))
			}
		}
		channel.CloseWrite()
		channel.Close()
		// The sender closes the connection once it has the receipt.
		for range chans {
		}
		return
	}
}

// page: the sending device with its page side.
type sender struct {
	token  string
	signer ssh.Signer
	store  *store
	peerID string
	peer   string
	host   ssh.PublicKey
}

func page(httpAddr, token, seedHex, dir, peerID, peerAddr string) {
	signer, err := ssh.NewSignerFromKey(key(seedHex))
	if err != nil {
		fatal("%v", err)
	}
	d := &sender{token: token, signer: signer, store: newStore(dir), peerID: peerID, peer: peerAddr,
		host: publicKey(peerID)}
	listener, err := net.Listen("tcp", httpAddr)
	if err != nil {
		fatal("listen: %v", err)
	}
	fmt.Println("READY", listener.Addr().String())
	server := &http.Server{Handler: d, ReadHeaderTimeout: 5 * time.Second, ReadTimeout: 35 * time.Second,
		WriteTimeout: 210 * time.Second, IdleTimeout: 30 * time.Second, MaxHeaderBytes: 8192}
	fatal("%v", server.Serve(listener))
}

func (d *sender) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	if r.URL.Path != "/rpc" || r.Method != http.MethodPost || r.Header.Get("X-Quorvel-Messenger") != d.token ||
		r.Header.Get("Content-Type") != "application/json" {
		http.NotFound(w, r)
		return
	}
	body, err := io.ReadAll(http.MaxBytesReader(w, r.Body, bodyLimit))
	if err != nil {
		http.Error(w, "Nachricht zu groß", http.StatusRequestEntityTooLarge)
		return
	}
	w.Header().Set("Content-Type", "application/json")
	reply := map[string]interface{}{"ok": true}
	if err := d.send(body); err != nil {
		reply = map[string]interface{}{"ok": false, "error": err.Error()}
	}
	w.Write(append(encode(reply), '\n'))
}

func text(request map[string]interface{}, name string) string {
	s, _ := request[name].(string)
	return s
}

// send follows the messenger's direct_send: generic request, message,
// save as undelivered, deliver, save as delivered.
func (d *sender) send(body []byte) error {
	var request map[string]interface{}
	if err := json.Unmarshal(body, &request); err != nil {
		return err
	}
	if text(request, "action") != "direct_send" || text(request, "peer") != d.peerID {
		return fmt.Errorf("not allowed")
	}
	var duration int64
	if number, ok := request["duration_ms"].(float64); ok && number == float64(int64(number)) &&
		number >= 0 && number <= maxDuration {
		duration = int64(number)
	} else if request["duration_ms"] != nil {
		return fmt.Errorf("bad duration")
	}
	m := wire{ID: text(request, "token"), Kind: text(request, "kind"), Text: text(request, "text"),
		Created: time.Now().Unix(), MIME: text(request, "mime"), Duration: duration, Data: text(request, "data")}
	// Validated once; the one encoding that goes on the wire is hashed once,
	// and that hash serves both saves and the receipt check.
	clip, err := validate(&m)
	if err != nil {
		return err
	}
	document := encode(m)
	hash := hashBytes(document)
	stored, storedHash, err := d.store.save(d.peerID, true, false, m, hash, clip)
	if err != nil {
		return err
	}
	if stored.Created != m.Created {
		m, hash = stored, storedHash
		document = encode(m)
	}
	if d.store.delivered(d.peerID, m.ID) {
		return nil
	}
	if err := d.exchange(m.ID, document, hash); err != nil {
		return err
	}
	_, _, err = d.store.save(d.peerID, true, true, m, hash, clip)
	return err
}

func (d *sender) exchange(id string, document []byte, hash string) error {
	conn, err := net.DialTimeout("tcp", d.peer, 10*time.Second)
	if err != nil {
		return err
	}
	defer conn.Close()
	conn.SetDeadline(time.Now().Add(deadline))
	config := &ssh.ClientConfig{User: user, Auth: []ssh.AuthMethod{ssh.PublicKeys(d.signer)},
		HostKeyCallback: ssh.FixedHostKey(d.host)}
	c, chans, reqs, err := ssh.NewClientConn(conn, d.peer, config)
	if err != nil {
		return err
	}
	client := ssh.NewClient(c, chans, reqs)
	defer client.Close()
	channel, requests, err := client.OpenChannel(channelType, nil)
	if err != nil {
		return err
	}
	defer channel.Close()
	go ssh.DiscardRequests(requests)
	if _, err := channel.Write(append(document, '\n')); err != nil {
		return err
	}
	if err := channel.CloseWrite(); err != nil {
		return err
	}
	var answer receipt
	doc, err := readDocument(channel)
	if err != nil || decodeStrict(doc, &answer) != nil || !answer.OK || answer.ID != id || answer.Hash != hash {
		return fmt.Errorf("no receipt")
	}
	return nil
}

func main() {
	args := os.Args[1:]
	switch {
	case len(args) == 2 && args[0] == "id":
		fmt.Println(deviceID(key(args[1]).Public().(ed25519.PublicKey)))
	case len(args) == 5 && args[0] == "receive":
		receive(args[1], args[2], args[3], args[4])
	case len(args) == 7 && args[0] == "page":
		page(args[1], args[2], args[3], args[4], args[5], args[6])
	default:
		fatal("usage: direct_go id|receive|page ...")
	}
}
