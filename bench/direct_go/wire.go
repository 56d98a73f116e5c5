package main

// The message and receipt documents, their checks and the message hash,
// done the way a Go program of the same design would do them: encoding/json,
// encoding/base64, crypto/sha256.

import (
	"bytes"
	"crypto/sha256"
	"encoding/base64"
	"encoding/hex"
	"encoding/json"
	"errors"
	"io"
	"strings"
	"time"
	"unicode"
	"unicode/utf8"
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
	textLimit     = 12000
	maxDuration   = 42000
	maxClip       = 5200000
	maxClipBase64 = 6933336
	documentLimit = 7100000
)

var errInvalid = errors.New("invalid message")

func lowerHex(s string, n int) bool {
	if len(s) != n {
		return false
	}
	for i := 0; i < len(s); i++ {
		c := s[i]
		if !(c >= '0' && c <= '9' || c >= 'a' && c <= 'f') {
			return false
		}
	}
	return true
}

func allowedText(s string, limit int, lineBreaks bool) bool {
	if !utf8.ValidString(s) {
		return false
	}
	count := 0
	for _, r := range s {
		count++
		if count > limit || unicode.Is(unicode.Cf, r) {
			return false
		}
		control := r <= 0x1f || r >= 0x7f && r <= 0x9f
		if control && !(lineBreaks && (r == '\n' || r == '\t')) {
			return false
		}
	}
	return true
}

func containerMatches(m *wire, clip []byte) bool {
	switch m.MIME {
	case m.Kind + "/webm":
		head := clip
		if len(head) > 512 {
			head = head[:512]
		}
		return len(clip) >= 4 && bytes.HasPrefix(clip, []byte("\x1a\x45\xdf\xa3")) &&
			bytes.Contains(head, []byte("\x42\x82\x84webm"))
	case m.Kind + "/mp4":
		return len(clip) >= 16 && string(clip[4:8]) == "ftyp"
	}
	return false
}

// validate returns the decoded clip (nil for a text message).
func validate(m *wire) ([]byte, error) {
	now := time.Now().Unix()
	if !lowerHex(m.ID, 32) || m.Created < 0 || m.Created > now+86400 || !allowedText(m.Text, textLimit, true) {
		return nil, errInvalid
	}
	switch m.Kind {
	case "text":
		if strings.TrimFunc(m.Text, unicode.IsSpace) == "" || m.Data != "" || m.MIME != "" || m.Duration != 0 {
			return nil, errInvalid
		}
		return nil, nil
	case "audio", "video":
	default:
		return nil, errInvalid
	}
	if m.Duration < 1 || m.Duration > maxDuration || len(m.Data) > maxClipBase64 {
		return nil, errInvalid
	}
	clip, err := base64.StdEncoding.Strict().DecodeString(m.Data)
	if err != nil || len(clip) == 0 || len(clip) > maxClip || base64.StdEncoding.EncodeToString(clip) != m.Data {
		return nil, errInvalid
	}
	if !containerMatches(m, clip) {
		return nil, errInvalid
	}
	return clip, nil
}

// encode is the compact document without its line feed; Go's encoder
// escapes < > & and U+2028/U+2029 exactly as the wire format wants.
func encode(v interface{}) []byte {
	out, _ := json.Marshal(v)
	return out
}

func hashOf(m *wire) string { return hashBytes(encode(m)) }

func hashBytes(encoded []byte) string {
	sum := sha256.Sum256(encoded)
	return hex.EncodeToString(sum[:])
}

// decodeStrict reads one document: unknown keys and trailing bytes other
// than white space are refused.
func decodeStrict(doc []byte, target interface{}) error {
	decoder := json.NewDecoder(bytes.NewReader(doc))
	decoder.DisallowUnknownFields()
	if err := decoder.Decode(target); err != nil {
		return err
	}
	if len(bytes.TrimLeft(doc[decoder.InputOffset():], " \t\r\n")) != 0 {
		return errInvalid
	}
	return nil
}

// readDocument reads a channel to its end, refusing more than the limit.
func readDocument(r io.Reader) ([]byte, error) {
	doc, err := io.ReadAll(io.LimitReader(r, documentLimit+1))
	if err != nil {
		return nil, err
	}
	if len(doc) > documentLimit {
		return nil, errInvalid
	}
	return doc, nil
}
