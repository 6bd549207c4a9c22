// The writer in front of one of run's output streams that hides handed-over values: every occurrence of a
// mask string in what the child prints becomes "███" (three U+2588 FULL BLOCK characters), however the
// output is split into writes.
//
// Which occurrence is hidden: the output is scanned from the left; at each position the longest mask
// string that starts there is hidden whole and the scan goes on after it. Bytes go out as soon as they are
// decided: a write is passed on at once (in one write) less at most the longest proper prefix of a mask
// string at its end, held back until a later write completes it or shows it is none. flush() writes what
// is held, hiding the whole strings in it. The result does not depend on how the output was split.
//
// Cost: a table of the strings' first two bytes lets a position that begins none pass with one lookup;
// a position that may begin one walks a radix trie of the strings, so no position is compared with every
// string. Masking is cosmetic: the child holds the values and can write them anywhere.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "util/io.h"
#include "util/secret.h"

namespace brev::cli {

// What every hidden occurrence is replaced with, whatever its length.
inline constexpr std::string_view kMaskReplacement = "\u2588\u2588\u2588";

class masker final : public util::Writer {
 public:
  // Hides the non-empty strings (empty ones are dropped, duplicates do no harm) in what goes to w.
  masker(std::shared_ptr<util::Writer> w, std::span<const util::SecretString> strings);
  masker(const masker&) = delete;
  masker& operator=(const masker&) = delete;

  // Takes all of data and writes what is decided. Error: that of the underlying write (what it carried is
  // lost; what is held stays held).
  util::Status Write(std::string_view data) override;
  // Writes everything held, hiding the whole strings in it; afterwards nothing is held.
  util::Status flush();
  // How many bytes are held back (at most the longest string's length less one).
  std::size_t heldSize() const;

 private:
  struct node {
    std::uint32_t labelOff = 0;  // the node's bytes in pool_, its first byte being the edge that leads here
    std::uint32_t labelLen = 0;
    std::uint32_t firstChild = 0;  // children are nodes_[firstChild, firstChild + childCount), sorted by byte
    std::uint32_t childCount = 0;
    bool terminal = false;         // a string ends with this node's label
  };
  struct walkResult {
    std::size_t match = 0;  // the length of the longest string that starts here, 0 for none
    bool hold = false;      // the rest is a proper prefix of a string: decide later
  };

  void build(std::vector<std::string_view> strings);
  void addChildren(std::uint32_t parent, std::span<const std::string_view> strings, std::size_t depth);
  bool pairMayStart(unsigned char a, unsigned char b) const {
    unsigned key = (unsigned{a} << 8) | b;
    return (pairs_[key >> 6] >> (key & 63)) & 1u;
  }
  walkResult walk(const char* p, std::size_t n, bool final) const;
  // Scans buf, appending its decided output to out; returns where the held part begins.
  std::size_t scan(const char* buf, std::size_t n, bool final, util::SecretString& out) const;
  // Scans what is held followed by data and writes what is decided, in one write.
  util::Status emit(std::string_view data, bool final);

  std::shared_ptr<util::Writer> w_;
  util::SecretBytes pool_;  // every distinct string, one after the other
  std::vector<node> nodes_;  // nodes_[0] is the root, whose label is empty
  std::uint32_t rootChild_[256] = {};  // by first byte: the root's child, 0 for none
  std::uint64_t pairs_[1024] = {};     // bit (a<<8|b): some string begins with a, b (or is the byte a alone)
  mutable std::mutex mu_;
  util::SecretString held_;
  util::SecretString out_;  // the output of one write, kept to reuse its storage
};

}  // namespace brev::cli
