// A second device for the direct route built on Go's x/crypto/ssh, so the
// messenger is checked against an SSH stack and a JSON encoder of its own.
//
//	direct_go_peer id SEEDHEX
//	direct_go_peer send ADDR HOSTID SEEDHEX DOCFILE [OTHER-CHANNEL-TYPE[*COUNT]]
//	direct_go_peer receive|silent ADDR SEEDHEX ALLOWID DOCFILE
//	direct_go_peer answer ADDR SEEDHEX ALLOWID DOCFILE RECEIPT
//	direct_go_peer hold ADDR HOSTID SEEDHEX
//	direct_go_peer flood ADDR HOSTID SEEDHEX COUNT DISTINCT
//
// send prints the rejection of the first channel (if one was asked for), the
// receipt as it came, and the hash that this side computes for the document.
// receive prints READY once listening, stores the document it was sent and
// answers it with a receipt that carries the hash computed here; silent
// stores it and never answers; answer writes RECEIPT in place of the
// receipt, with "{id}" and "{hash}" in it replaced by the message's ID and
// the hash computed here ("{HASH}" by the hash in capitals). hold logs in, prints HELD and keeps the
// session open without a channel until its standard input ends (ENDED
// when the other side ends it first). flood runs
// COUNT sessions one after the other, each delivering one of DISTINCT text
// messages, and prints how many got a matching receipt.
package main

import (
	"bytes"
	"crypto/ed25519"
	"crypto/sha256"
	"encoding/base64"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"strings"
	"time"

	"golang.org/x/crypto/ssh"
)

type wire struct {
	ID       string `json:"id"`
	Kind     string `json:"kind"`
	Text     string `json:"text"`
	Created  int64  `json:"created"`
	MIME     string `json:"mime"`
	Duration int64  `json:"duration_ms"`
	Data     string `json:"data"`
}

type receipt struct {
	OK   bool   `json:"ok"`
	ID   string `json:"id"`
	Hash string `json:"hash"`
}

const (
	user        = "orlix-direct"
	channelType = "quorvel-direct-v1"
	deadline    = 60 * time.Second
	// The longest wait for the answer to one channel open: the library can
	// miss the end of a connection that closes while an open is under way.
	openBound = 20 * time.Second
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

func deviceID(public ed25519.PublicKey) string { return base64.RawURLEncoding.EncodeToString(public) }

func publicKey(id string) ssh.PublicKey {
	raw, err := base64.RawURLEncoding.Strict().DecodeString(id)
	if err != nil || len(raw) != ed25519.PublicKeySize {
		fatal("bad device id")
	}
	key, err := ssh.NewPublicKey(ed25519.PublicKey(raw))
	if err != nil {
		fatal("%v", err)
	}
	return key
}

func hashOf(doc []byte) string {
	var message wire
	if err := json.Unmarshal(doc, &message); err != nil {
		return ""
	}
	encoded, _ := json.Marshal(message) // HTML escaping on, as the peers hash it
	sum := sha256.Sum256(encoded)
	return hex.EncodeToString(sum[:])
}

type opened struct {
	channel  ssh.Channel
	requests <-chan *ssh.Request
	err      error
}

// OpenChannel with a bound; on timeout the connection is closed, which ends
// the library's wait as well.
func openChannel(client *ssh.Client, kind string) (ssh.Channel, <-chan *ssh.Request, error) {
	done := make(chan opened, 1)
	go func() {
		channel, requests, err := client.OpenChannel(kind, nil)
		done <- opened{channel, requests, err}
	}()
	select {
	case result := <-done:
		return result.channel, result.requests, result.err
	case <-time.After(openBound):
		client.Close()
		return nil, nil, fmt.Errorf("no answer to the channel open within %v", openBound)
	}
}

func dial(addr, hostID string, signer ssh.Signer) (*ssh.Client, error) {
	conn, err := net.DialTimeout("tcp", addr, 10*time.Second)
	if err != nil {
		return nil, err
	}
	conn.SetDeadline(time.Now().Add(deadline))
	config := &ssh.ClientConfig{
		User:            user,
		Auth:            []ssh.AuthMethod{ssh.PublicKeys(signer)},
		HostKeyCallback: ssh.FixedHostKey(publicKey(hostID)),
	}
	c, chans, reqs, err := ssh.NewClientConn(conn, addr, config)
	if err != nil {
		conn.Close()
		return nil, err
	}
	return ssh.NewClient(c, chans, reqs), nil
}

func signerOf(seedHex string) ssh.Signer {
	signer, err := ssh.NewSignerFromKey(key(seedHex))
	if err != nil {
		fatal("%v", err)
	}
	return signer
}

func send(addr, hostID, seedHex, docFile, first string) {
	doc, err := os.ReadFile(docFile)
	if err != nil {
		fatal("%v", err)
	}
	client, err := dial(addr, hostID, signerOf(seedHex))
	if err != nil {
		fmt.Println("HANDSHAKE", err)
		return
	}
	defer client.Close()
	// "session" or "session*8": channels of another type opened first.
	if first != "" {
		count := 1
		if star := strings.IndexByte(first, '*'); star >= 0 {
			count, _ = strconv.Atoi(first[star+1:])
			first = first[:star]
		}
		rejected := 0
		for i := 0; i < count; i++ {
			_, _, err := openChannel(client, first)
			if open, ok := err.(*ssh.OpenChannelError); ok {
				rejected++
				fmt.Printf("REJECTED %d %s\n", open.Reason, open.Message)
			} else {
				fmt.Println("NOT REJECTED", err)
			}
		}
		fmt.Printf("REJECTIONS %d\n", rejected)
	}
	channel, requests, err := openChannel(client, channelType)
	if err != nil {
		fmt.Println("OPEN", err)
		return
	}
	go ssh.DiscardRequests(requests)
	if _, err := channel.Write(doc); err != nil {
		fatal("write: %v", err)
	}
	channel.CloseWrite()
	answer, _ := io.ReadAll(channel)
	fmt.Printf("RECEIPT %s\n", bytes.TrimRight(answer, "\n"))
	fmt.Printf("HASH %s\n", hashOf(doc))
}

func hold(addr, hostID, seedHex string) {
	client, err := dial(addr, hostID, signerOf(seedHex))
	if err != nil {
		fmt.Println("HANDSHAKE", err)
		return
	}
	defer client.Close()
	fmt.Println("HELD")
	ended := make(chan struct{})
	go func() {
		io.Copy(io.Discard, os.Stdin)
		close(ended)
	}()
	cut := make(chan struct{})
	go func() {
		client.Wait()
		close(cut)
	}()
	select {
	case <-ended:
	case <-cut:
		fmt.Println("ENDED")
	case <-time.After(deadline):
	}
}

// One session that delivers doc; true when the receipt names it with the
// hash computed here.
func deliver(addr, hostID string, signer ssh.Signer, doc []byte) bool {
	client, err := dial(addr, hostID, signer)
	if err != nil {
		return false
	}
	defer client.Close()
	channel, requests, err := openChannel(client, channelType)
	if err != nil {
		return false
	}
	go ssh.DiscardRequests(requests)
	if _, err := channel.Write(doc); err != nil {
		return false
	}
	channel.CloseWrite()
	answer, _ := io.ReadAll(channel)
	var got receipt
	var message wire
	json.Unmarshal(doc, &message)
	return json.Unmarshal(answer, &got) == nil && got.OK && got.ID == message.ID && got.Hash == hashOf(doc)
}

func flood(addr, hostID, seedHex string, count, distinct int) {
	signer := signerOf(seedHex)
	prefix := sha256.Sum256([]byte(seedHex))
	delivered, failed := 0, 0
	for i := 0; i < count; i++ {
		id := fmt.Sprintf("%x%08x", prefix[:12], i%distinct)
		doc, _ := json.Marshal(wire{ID: id, Kind: "text", Text: fmt.Sprintf("Nachricht %d", i%distinct),
			Created: 1766467200})
		if deliver(addr, hostID, signer, doc) {
			delivered++
		} else {
			failed++
		}
	}
	fmt.Printf("DELIVERED %d\nFAILED %d\n", delivered, failed)
}

func receive(addr, seedHex, allowID, docFile string, silent bool, answerAs string) {
	signer, err := ssh.NewSignerFromKey(key(seedHex))
	if err != nil {
		fatal("%v", err)
	}
	allowed := publicKey(allowID)
	config := &ssh.ServerConfig{
		PublicKeyCallback: func(meta ssh.ConnMetadata, offered ssh.PublicKey) (*ssh.Permissions, error) {
			if meta.User() == user && bytes.Equal(offered.Marshal(), allowed.Marshal()) {
				return nil, nil
			}
			return nil, fmt.Errorf("refused")
		},
	}
	config.AddHostKey(signer)
	listener, err := net.Listen("tcp", addr)
	if err != nil {
		fatal("listen: %v", err)
	}
	defer listener.Close()
	fmt.Println("READY")
	listener.(*net.TCPListener).SetDeadline(time.Now().Add(deadline))
	conn, err := listener.Accept()
	if err != nil {
		fatal("accept: %v", err)
	}
	conn.SetDeadline(time.Now().Add(deadline))
	server, chans, reqs, err := ssh.NewServerConn(conn, config)
	if err != nil {
		fatal("handshake: %v", err)
	}
	defer server.Close()
	go ssh.DiscardRequests(reqs)
	for incoming := range chans {
		if incoming.ChannelType() != channelType {
			incoming.Reject(ssh.Prohibited, "Nicht erlaubt")
			continue
		}
		channel, requests, err := incoming.Accept()
		if err != nil {
			fatal("accept channel: %v", err)
		}
		go ssh.DiscardRequests(requests)
		doc, err := io.ReadAll(io.LimitReader(channel, 7100001))
		if err != nil {
			fatal("read: %v", err)
		}
		os.WriteFile(docFile, doc, 0600)
		if silent {
			// Keeps the sender waiting for a receipt that never comes.
			fmt.Println("SILENT")
			time.Sleep(deadline)
			return
		}
		var message wire
		if err := json.Unmarshal(doc, &message); err != nil {
			fatal("decode: %v", err)
		}
		answer, _ := json.Marshal(receipt{true, message.ID, hashOf(doc)})
		if answerAs != "" {
			answer = []byte(strings.NewReplacer("{id}", message.ID, "{hash}", hashOf(doc),
				"{HASH}", strings.ToUpper(hashOf(doc))).Replace(answerAs))
		}
		channel.Write(append(answer, '\n'))
		channel.CloseWrite()
		channel.Close()
		fmt.Println("STORED", message.ID)
		return
	}
}

func main() {
	args := os.Args[1:]
	switch {
	case len(args) == 2 && args[0] == "id":
		fmt.Println(deviceID(key(args[1]).Public().(ed25519.PublicKey)))
	case (len(args) == 5 || len(args) == 6) && args[0] == "send":
		first := ""
		if len(args) == 6 {
			first = args[5]
		}
		send(args[1], args[2], args[3], args[4], first)
	case len(args) == 5 && (args[0] == "receive" || args[0] == "silent"):
		receive(args[1], args[2], args[3], args[4], args[0] == "silent", "")
	case len(args) == 6 && args[0] == "answer":
		receive(args[1], args[2], args[3], args[4], false, args[5])
	case len(args) == 4 && args[0] == "hold":
		hold(args[1], args[2], args[3])
	case len(args) == 6 && args[0] == "flood":
		count, _ := strconv.Atoi(args[4])
		distinct, _ := strconv.Atoi(args[5])
		if count < 1 || distinct < 1 {
			fatal("bad counts")
		}
		flood(args[1], args[2], args[3], count, distinct)
	default:
		fatal("usage: direct_go_peer id|send|receive|silent|answer|hold|flood ...")
	}
}
