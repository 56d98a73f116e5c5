// quorvel-go-peer: Go's x/crypto/ssh as the other end of our SSH engine.
//
//	server -host-key SEED -authorized PUB -accept TYPE [-stderr N] [-ciphers L] [-macs L]
//	    prints "listening PORT", serves one connection: an accepted channel is
//	    read to EOF and echoed back, then EOF and close; other types are
//	    rejected with "Nicht erlaubt". While the first channel runs it sends a
//	    global request and opens a channel towards the client, and reports
//	    how both were answered. With -stderr it also writes N bytes of
//	    extended data on each channel while it reads.
//	client -connect ADDR -key SEED -user U -host-key PUB -type T -size N [-ciphers L] [-macs L]
//	    opens T, sends a global and a channel request with want-reply, writes
//	    N bytes and EOF, reads the echo to EOF and checks it; with -size 0 it
//	    only reports how the open was answered.
//
// Seeds are 32 raw bytes; public keys are OpenSSH one-line files. Every step
// has a deadline, and every outcome is printed as one "key=value" line.
package main

import (
	"bytes"
	"crypto/ed25519"
	"crypto/sha256"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"strings"
	"time"

	"golang.org/x/crypto/ssh"
)

const (
	stepTimeout = 60 * time.Second
	rejectText  = "Nicht erlaubt"
	maxEcho     = 64 << 20
)

func main() {
	if len(os.Args) < 2 {
		fail("mode missing: server or client")
	}
	flags := flag.NewFlagSet(os.Args[1], flag.ExitOnError)
	hostKey := flags.String("host-key", "", "seed file (server) or public key file (client)")
	key := flags.String("key", "", "client seed file")
	authorized := flags.String("authorized", "", "authorized public key file")
	accept := flags.String("accept", "quorvel-direct-v1", "accepted channel type")
	connect := flags.String("connect", "", "server address")
	user := flags.String("user", "orlix-direct", "user name")
	channelType := flags.String("type", "quorvel-direct-v1", "channel type to open")
	size := flags.Int("size", 7000000, "bytes to send")
	stderr := flags.Int("stderr", 0, "server: extended data bytes to write on each channel")
	ciphers := flags.String("ciphers", "", "comma-separated cipher list")
	macs := flags.String("macs", "", "comma-separated MAC list")
	flags.Parse(os.Args[2:])

	config := ssh.Config{}
	if *ciphers != "" {
		config.Ciphers = strings.Split(*ciphers, ",")
	}
	if *macs != "" {
		config.MACs = strings.Split(*macs, ",")
	}
	switch os.Args[1] {
	case "server":
		runServer(config, *hostKey, *authorized, *accept, *stderr)
	case "client":
		runClient(config, *connect, *key, *user, *hostKey, *channelType, *size)
	default:
		fail("mode must be server or client")
	}
}

func fail(format string, args ...interface{}) {
	fmt.Printf("error="+format+"\n", args...)
	os.Exit(1)
}

func readSeed(path string) ed25519.PrivateKey {
	seed, err := os.ReadFile(path)
	if err != nil || len(seed) != ed25519.SeedSize {
		fail("seed file %s unreadable or not 32 bytes", path)
	}
	return ed25519.NewKeyFromSeed(seed)
}

func readPublic(path string) ssh.PublicKey {
	line, err := os.ReadFile(path)
	if err != nil {
		fail("public key file %s unreadable", path)
	}
	key, _, _, _, err := ssh.ParseAuthorizedKey(line)
	if err != nil {
		fail("public key file %s: %v", path, err)
	}
	return key
}

// The document both sides agree on for a given size.
func document(size int) []byte {
	data := make([]byte, size)
	state := uint32(2463534242)
	for i := range data {
		state ^= state << 13
		state ^= state >> 17
		state ^= state << 5
		data[i] = byte(state)
	}
	return data
}

func describe(err error) string {
	var open *ssh.OpenChannelError
	if errors.As(err, &open) {
		return fmt.Sprintf("rejected reason=%d message=%q", uint32(open.Reason), open.Message)
	}
	return fmt.Sprintf("failed %q", err.Error())
}

type opened struct {
	channel  ssh.Channel
	requests <-chan *ssh.Request
	err      error
}

// OpenChannel with a bound: the library can miss the end of a connection
// that closes while an open is under way and then waits for ever. On
// timeout the connection is closed, which ends that wait as well.
func openChannel(conn ssh.Conn, kind string) (ssh.Channel, <-chan *ssh.Request, error) {
	done := make(chan opened, 1)
	go func() {
		channel, requests, err := conn.OpenChannel(kind, nil)
		done <- opened{channel, requests, err}
	}()
	select {
	case result := <-done:
		return result.channel, result.requests, result.err
	case <-time.After(stepTimeout):
		conn.Close()
		return nil, nil, fmt.Errorf("no answer to the channel open within %v", stepTimeout)
	}
}

// ---- server ----

func runServer(config ssh.Config, hostKeyPath, authorizedPath, accept string, stderrBytes int) {
	signer, err := ssh.NewSignerFromKey(readSeed(hostKeyPath))
	if err != nil {
		fail("host key: %v", err)
	}
	allowed := readPublic(authorizedPath).Marshal()
	server := &ssh.ServerConfig{
		Config: config,
		PublicKeyCallback: func(meta ssh.ConnMetadata, key ssh.PublicKey) (*ssh.Permissions, error) {
			if bytes.Equal(key.Marshal(), allowed) {
				return nil, nil
			}
			return nil, errors.New("unknown key")
		},
	}
	server.AddHostKey(signer)

	listener, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fail("listen: %v", err)
	}
	fmt.Printf("listening %d\n", listener.Addr().(*net.TCPAddr).Port)
	listener.(*net.TCPListener).SetDeadline(time.Now().Add(stepTimeout))
	conn, err := listener.Accept()
	if err != nil {
		fail("accept: %v", err)
	}
	conn.SetDeadline(time.Now().Add(stepTimeout))
	serverConn, chans, reqs, err := ssh.NewServerConn(conn, server)
	if err != nil {
		fail("handshake: %v", err)
	}
	defer serverConn.Close()
	fmt.Printf("authenticated user=%s\n", serverConn.User())
	go ssh.DiscardRequests(reqs)

	first := true
	for incoming := range chans {
		if incoming.ChannelType() != accept {
			fmt.Printf("channel=%s rejected\n", incoming.ChannelType())
			incoming.Reject(ssh.Prohibited, rejectText)
			continue
		}
		channel, requests, err := incoming.Accept()
		if err != nil {
			fail("accept channel: %v", err)
		}
		go ssh.DiscardRequests(requests)
		if first {
			first = false
			go askClient(serverConn)
		}
		extended := make(chan error, 1)
		go func() {
			_, err := channel.Stderr().Write(document(stderrBytes))
			extended <- err
		}()
		data, err := io.ReadAll(io.LimitReader(channel, maxEcho+1))
		if err != nil {
			fail("read: %v", err)
		}
		if err := <-extended; err != nil {
			fail("extended data: %v", err)
		}
		if stderrBytes > 0 {
			fmt.Printf("extended-data written=%d\n", stderrBytes)
		}
		fmt.Printf("received=%d sha256=%x\n", len(data), sha256.Sum256(data))
		if _, err := channel.Write(data); err != nil {
			fail("write: %v", err)
		}
		channel.CloseWrite()
		channel.Close()
	}
	fmt.Println("connection closed")
}

// Both must be refused by a client: it accepts no channels and no requests.
func askClient(conn ssh.Conn) {
	ok, _, err := conn.SendRequest("keepalive@openssh.com", true, nil)
	fmt.Printf("global-request ok=%v err=%v\n", ok, err)
	_, _, err = openChannel(conn, "quorvel-direct-v1")
	fmt.Printf("open-towards-client %s\n", describe(err))
}

// ---- client ----

func runClient(config ssh.Config, address, keyPath, user, hostKeyPath, channelType string, size int) {
	signer, err := ssh.NewSignerFromKey(readSeed(keyPath))
	if err != nil {
		fail("key: %v", err)
	}
	client := &ssh.ClientConfig{
		Config:          config,
		User:            user,
		Auth:            []ssh.AuthMethod{ssh.PublicKeys(signer)},
		HostKeyCallback: ssh.FixedHostKey(readPublic(hostKeyPath)),
		Timeout:         stepTimeout,
	}
	conn, err := net.DialTimeout("tcp", address, stepTimeout)
	if err != nil {
		fail("dial: %v", err)
	}
	conn.SetDeadline(time.Now().Add(stepTimeout))
	clientConn, chans, reqs, err := ssh.NewClientConn(conn, address, client)
	if err != nil {
		fail("handshake: %v", err)
	}
	defer clientConn.Close()
	go ssh.DiscardRequests(reqs)
	go func() {
		for incoming := range chans {
			incoming.Reject(ssh.UnknownChannelType, "no channels towards the client")
		}
	}()
	fmt.Println("authenticated")

	channel, requests, err := openChannel(clientConn, channelType)
	if err != nil {
		fmt.Printf("open %s\n", describe(err))
		return
	}
	go ssh.DiscardRequests(requests)
	fmt.Println("open accepted")
	if size == 0 {
		channel.Close()
		return
	}

	ok, _, err := clientConn.SendRequest("keepalive@openssh.com", true, nil)
	fmt.Printf("global-request ok=%v err=%v\n", ok, err)
	ok, err = channel.SendRequest("exec", true, ssh.Marshal(struct{ Command string }{"true"}))
	fmt.Printf("channel-request ok=%v err=%v\n", ok, err)

	data := document(size)
	written := make(chan error, 1)
	go func() {
		_, err := channel.Write(data)
		if err == nil {
			err = channel.CloseWrite()
		}
		written <- err
	}()
	echo, err := io.ReadAll(io.LimitReader(channel, maxEcho+1))
	if err != nil {
		fail("read: %v", err)
	}
	if err := <-written; err != nil {
		fail("write: %v", err)
	}
	channel.Close()
	fmt.Printf("sent=%d echo=%d same=%v\n", len(data), len(echo), bytes.Equal(data, echo))
}
