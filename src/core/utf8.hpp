#pragma once
// UTF-8 decoding with one fixed rule for broken input: every byte that does
// not start a valid, complete and shortest sequence stands alone and counts as
// one U+FFFD. The JSON reader and writer rely on that rule, so peers agree
// on how many replacement characters a broken text becomes.
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace quorvel::unicode {

inline constexpr char32_t replacementCharacter = U'\uFFFD';
inline constexpr char32_t maxCodePoint = U'\U0010FFFF';

struct Decoded {
  char32_t codePoint;  // U+FFFD when the sequence is invalid
  std::size_t length;  // bytes taken: 1 for an invalid byte, 0 only at the end
  bool valid;
};

// Decodes the code point at the start of text.
Decoded decodeUtf8(std::string_view text) noexcept;

bool validUtf8(std::string_view text) noexcept;

// Appends the UTF-8 form of cp; surrogates and values above U+10FFFF are
// appended as U+FFFD.
void appendUtf8(std::string& out, char32_t cp);

// Copies text with every invalid byte replaced by U+FFFD.
std::string toValidUtf8(std::string_view text);

// Counts code points, an invalid byte counting as one.
std::size_t countCodePoints(std::string_view text) noexcept;

// Forward range over the code points of a text:
//   for (Decoded d : CodePoints(text)) ...
class CodePoints {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Decoded;
    using difference_type = std::ptrdiff_t;
    using pointer = const Decoded*;
    using reference = const Decoded&;

    iterator() = default;
    iterator(std::string_view text, std::size_t position) noexcept
        : text_(text), position_(position), current_(decodeUtf8(text.substr(position))) {}

    const Decoded& operator*() const noexcept { return current_; }
    const Decoded* operator->() const noexcept { return &current_; }
    // Byte offset of the current code point in the text.
    std::size_t position() const noexcept { return position_; }

    iterator& operator++() noexcept {
      position_ += current_.length;
      current_ = decodeUtf8(text_.substr(position_));
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept {
      return a.position_ == b.position_;
    }

   private:
    std::string_view text_;
    std::size_t position_ = 0;
    Decoded current_{replacementCharacter, 0, false};
  };

  explicit CodePoints(std::string_view text) noexcept : text_(text) {}
  iterator begin() const noexcept { return iterator(text_, 0); }
  iterator end() const noexcept { return iterator(text_, text_.size()); }

 private:
  std::string_view text_;
};

}  // namespace quorvel::unicode
