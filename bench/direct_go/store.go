package main

// The message store with the same durability as the messenger's: record
// folders built under a ".pending-" name, every file written to a temporary
// name, flushed and renamed, every touched folder flushed.

import (
	"encoding/json"
	"errors"
	"io"
	"os"
	"path/filepath"
	"regexp"
	"sync"
)

type record struct {
	Sequence  int64  `json:"sequence,omitempty"`
	Message   wire   `json:"message"`
	Mine      bool   `json:"mine"`
	Delivered bool   `json:"delivered"`
	Hash      string `json:"hash"`
}

const (
	maxRecords      = 256
	maxThreadClip   = 42 * 1048576
	recordFileLimit = 131072
)

var (
	recordName = regexp.MustCompile(`^[io]_[a-f0-9]{32}$`)
	errStore   = errors.New("store failure")
	errTaken   = errors.New("token taken")
	errFull    = errors.New("thread full")
)

type store struct {
	mu      sync.Mutex
	threads string
}

func syncPath(path string) {
	if f, err := os.Open(path); err == nil {
		f.Sync()
		f.Close()
	}
}

func atomicWrite(target string, data []byte) error {
	folder := filepath.Dir(target)
	if info, err := os.Lstat(folder); err != nil || !info.IsDir() {
		return errStore
	}
	if info, err := os.Lstat(target); err == nil && !info.Mode().IsRegular() {
		return errStore
	}
	f, err := os.CreateTemp(folder, ".direct-")
	if err != nil {
		return errStore
	}
	name := f.Name()
	defer os.Remove(name)
	_, werr := f.Write(data)
	serr := f.Sync()
	cerr := f.Close()
	if werr != nil || serr != nil || cerr != nil || os.Chmod(name, 0600) != nil {
		return errStore
	}
	if err := os.Rename(name, target); err != nil {
		return errStore
	}
	syncPath(folder)
	return nil
}

func readRecord(folder string) (*record, error) {
	if info, err := os.Lstat(folder); err != nil || !info.IsDir() {
		return nil, errStore
	}
	f, err := os.Open(filepath.Join(folder, "message.json"))
	if err != nil {
		return nil, errStore
	}
	defer f.Close()
	data, err := io.ReadAll(io.LimitReader(f, recordFileLimit+1))
	if err != nil || len(data) > recordFileLimit {
		return nil, errStore
	}
	var r record
	if json.Unmarshal(data, &r) != nil || !lowerHex(r.Message.ID, 32) || len(r.Hash) != 64 || r.Message.Data != "" {
		return nil, errStore
	}
	return &r, nil
}

func (s *store) folder(peer string) (string, error) {
	thread := filepath.Join(s.threads, peer)
	if err := os.Mkdir(thread, 0700); err != nil && !os.IsExist(err) {
		return "", errStore
	}
	if info, err := os.Lstat(thread); err != nil || !info.IsDir() {
		return "", errStore
	}
	return thread, nil
}

// save returns the message as stored (a sent message keeps its first time)
// and its hash. A caller that has already validated the message and hashed
// its encoding passes that hash, as a device of this design does once per
// side: then neither is done again here.
func (s *store) save(peer string, mine, delivered bool, m wire, hash string, clip []byte) (wire, string, error) {
	s.mu.Lock()
	defer s.mu.Unlock()
	if hash == "" {
		var err error
		if clip, err = validate(&m); err != nil {
			return m, "", err
		}
		hash = hashOf(&m)
	}
	thread, err := s.folder(peer)
	if err != nil {
		return m, "", err
	}
	prefix := "i_"
	if mine {
		prefix = "o_"
	}
	path := filepath.Join(thread, prefix+m.ID)
	if _, err := os.Lstat(path); err == nil {
		stored, err := readRecord(path)
		if err != nil || stored.Mine != mine {
			return m, "", errStore
		}
		if mine && m.Created != stored.Message.Created {
			m.Created = stored.Message.Created
			hash = hashOf(&m)
		}
		if hash != stored.Hash {
			return m, "", errTaken
		}
		if delivered && !stored.Delivered {
			stored.Delivered = true
			if atomicWrite(filepath.Join(path, "message.json"), encode(stored)) != nil {
				return m, "", errStore
			}
		}
		return m, hash, nil
	}

	entries, err := os.ReadDir(thread)
	if err != nil {
		return m, "", errStore
	}
	count, total := 0, int64(0)
	for _, entry := range entries {
		if !recordName.MatchString(entry.Name()) {
			continue
		}
		folder := filepath.Join(thread, entry.Name())
		if info, err := os.Lstat(folder); err != nil || !info.IsDir() {
			return m, "", errStore
		}
		if info, err := os.Lstat(filepath.Join(folder, "media")); err == nil {
			if !info.Mode().IsRegular() {
				return m, "", errStore
			}
			total += info.Size()
		} else if !os.IsNotExist(err) {
			return m, "", errStore
		}
		count++
	}
	if count >= maxRecords || total+int64(len(clip)) > maxThreadClip {
		return m, "", errFull
	}
	pending, err := os.MkdirTemp(thread, ".pending-")
	if err != nil {
		return m, "", errStore
	}
	defer os.RemoveAll(pending)
	r := record{Sequence: int64(count) + 1, Message: m, Mine: mine, Delivered: delivered, Hash: hash}
	r.Message.Data = ""
	if atomicWrite(filepath.Join(pending, "message.json"), encode(&r)) != nil {
		return m, "", errStore
	}
	if len(clip) > 0 && atomicWrite(filepath.Join(pending, "media"), clip) != nil {
		return m, "", errStore
	}
	syncPath(pending)
	if os.Rename(pending, path) != nil {
		return m, "", errStore
	}
	syncPath(thread)
	return m, hash, nil
}

func (s *store) delivered(peer string, id string) bool {
	s.mu.Lock()
	defer s.mu.Unlock()
	r, err := readRecord(filepath.Join(s.threads, peer, "o_"+id))
	return err == nil && r.Delivered
}
