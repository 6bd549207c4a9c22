// The writer in front of one of run's output streams that hides handed-over values: every occurrence of a
// mask string in what the child prints becomes "███" (three U+2588 FULL BLOCK characters), however the
// output is split into writes.
//
// What is hidden: every byte of every occurrence of every mask string, however the occurrences overlap.
// Each stretch of overlapping occurrences becomes one replacement; occurrences that only touch are
// replaced one by one. Bytes go out as soon as they are decided: a write is passed on at once (in one
// write) less at most the longest proper prefix of a mask string at its end, held back until a later write
// completes it or shows it is none. flush() writes what is held, hiding the whole strings in it; a held
// beginning of 8 bytes or more is hidden whole. The result does not depend on how the output was split.
//
// Cost, linear in the output whatever the strings: a table of the strings' first two bytes lets a position
// that begins none pass with one lookup, and a table of their first four bytes (hashed) filters the rest.
// A position that may begin one walks a trie of the strings as far as the output follows it. When that
// walk ends, the trie's suffix links tell which later positions the bytes walked over still leave open
// (they are taken up where the walk stopped, never walked again) and whether a string can begin at any
// other of them at all; only when one can are those positions looked at again. That holds after an
// occurrence too: the positions inside it are taken up the same way, so a string that begins there and
// reaches past it is found. Masking is cosmetic: the child holds the values and can write them anywhere.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "cli/vault/maskforms.h"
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
  // Writes everything held, hiding the whole strings in it, or hides it whole when it is the beginning of a
  // string and at least kShortestLineForm bytes long; afterwards nothing is held.
  util::Status flush();
  // How many bytes are held back (at most the longest string's length less one).
  std::size_t heldSize() const;
  // Hides these strings too from now on (what is held is scanned again with them); the strings hidden so
  // far stay hidden.
  void add(std::span<const util::SecretString> strings);

 private:
  // One node per distinct beginning of the strings; nodes_[0] is the root (the empty beginning). Children
  // follow their parent, in the order of their bytes.
  struct node {
    std::uint32_t firstChild = 0;   // 0: none
    std::uint32_t nextSibling = 0;  // 0: none
    std::uint32_t suffix = 0;       // the node of the longest proper suffix of this node's bytes that is one
    std::uint32_t depth = 0;        // the length of this node's bytes
    std::uint32_t longest = 0;      // the length of the longest string that begins this node's bytes, 0: none
    unsigned char byte = 0;         // the last of this node's bytes
    bool terminal = false;          // a string ends here
    bool inner = false;             // a string occurs in this node's bytes other than at their first
  };
  // The positions a finished walk leaves open: those from which the bytes up to `end` are still a node,
  // the suffixes of `at`; `inner` when some other position before `end` may begin a string.
  struct openRange {
    std::uint32_t at = 0;
    std::size_t end = 0;
    bool inner = false;
  };
  // Where a walk begins: at `start`, having followed the bytes up to `pos` to node `at`.
  struct walkFrom {
    std::size_t start = 0;
    std::size_t pos = 0;
    std::uint32_t at = 0;
  };

  void build(std::vector<std::string_view> strings);
  void addString(std::string_view s, std::vector<std::uint32_t>& path, std::string_view& prev);
  void linkSuffixes();
  void buildFilter(std::span<const std::string_view> strings);
  std::uint32_t child(std::uint32_t n, unsigned char b) const {
    if (n == 0) return rootChild_[b];
    for (std::uint32_t c = nodes_[n].firstChild; c != 0; c = nodes_[c].nextSibling) {
      if (nodes_[c].byte == b) return c;
    }
    return 0;
  }

  // 1 when some string begins with the two bytes at p (or is the first alone), else 0.
  std::uint8_t pairAt(const unsigned char* p) const { return pairs_[pairKey(p)]; }
  // The two bytes at p as one index: a | b<<8, which one little-endian load gives.
  static unsigned pairKey(const unsigned char* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    if constexpr (std::endian::native == std::endian::big) v = static_cast<std::uint16_t>(v << 8 | v >> 8);
    return v;
  }
  // Whether a string may begin at p, of which at least four bytes are there: one shorter than four bytes
  // begins with its first two, or one longer begins with its first four.
  bool mayStartAt(const unsigned char* p) const {
    return bit(shortPairs_, (unsigned{p[0]} << 8) | p[1]) != 0 || bit(quads_, quadKey(p)) != 0;
  }
  static std::uint64_t bit(const std::uint64_t (&table)[1024], unsigned key) {
    return (table[key >> 6] >> (key & 63)) & 1u;
  }
  static unsigned quadKey(const unsigned char* p) {
    std::uint32_t v = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                      std::uint32_t{p[3]} << 24;
    return (v * 2654435761u) >> 16;
  }
  static void set(std::uint64_t (&table)[1024], unsigned key) { table[key >> 6] |= std::uint64_t{1} << (key & 63); }
  // The first position in [i, end) where a string may begin, else end; the last byte of the buffer always
  // counts (only the walk can tell a one-byte string or a held beginning there). Reads only u[0, n).
  std::size_t nextCandidate(const unsigned char* u, std::size_t i, std::size_t end, std::size_t n) const;
  // Where the next walk begins, the positions before it from i on being decided as they are; false when
  // none is left before n.
  bool nextWalk(const unsigned char* u, std::size_t i, std::size_t n, walkFrom& w);

  struct scanResult {
    std::size_t stop = 0;  // where the held part begins
    bool masked = false;   // something was hidden: out holds the output; else it is buf up to stop
    std::uint32_t heldAt = 0;  // the node of the held part
    std::size_t covered = 0;   // how many of the held part's first bytes were hidden already
  };
  // Scans buf, putting its decided output in out once something in it is hidden. resumeAt: the node of a
  // held part at the start of buf (0: none); covered: how many of buf's first bytes were hidden already.
  scanResult scan(const char* buf, std::size_t n, bool final, std::uint32_t resumeAt, std::size_t covered,
                  util::SecretString& out);
  // scan's walk over the strings; decided: up to where out holds buf's output, the end of the stretch
  // hidden last.
  void scanStrings(const char* buf, std::size_t n, bool final, std::uint32_t resumeAt, util::SecretString& out,
                   scanResult& r, std::size_t& decided);
  // The strings of the trie, each once.
  std::vector<util::SecretString> strings() const;
  // Scans what is held followed by data and writes what is decided, in one write.
  util::Status emit(std::string_view data, bool final);

  std::shared_ptr<util::Writer> w_;
  std::vector<node, util::WipingAllocator<node>> nodes_;  // the strings' bytes: wiped when freed
  std::uint32_t rootChild_[256] = {};  // by first byte: the root's child, 0 for none
  // [pairKey]: 1 when some string begins with the two bytes (or is the byte a alone); bytes rather than bits, since
  // this is the lookup made at almost every position.
  std::vector<std::uint8_t> pairs_ = std::vector<std::uint8_t>(65536);
  std::uint64_t shortPairs_[1024] = {};  // the same for strings shorter than four bytes only
  std::uint64_t quads_[1024] = {};       // bit quadKey: some string of four bytes or more begins so
  mutable std::mutex mu_;
  util::SecretString held_;
  std::uint32_t heldAt_ = 0;  // the node of what is held
  std::size_t heldCovered_ = 0;  // how many of the held bytes were hidden already
  util::SecretString out_;  // the output of one write, kept to reuse its storage
  std::vector<openRange> open_;  // scan's stack of open ranges, kept to reuse its storage
};

}  // namespace brev::cli
