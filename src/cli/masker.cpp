#include "cli/masker.h"

#include <algorithm>
#include <cstring>

#include "cli/childenv.h"

namespace brev::cli {

masker::masker(std::shared_ptr<util::Writer> w, std::span<const util::SecretString> strings) : w_(std::move(w)) {
  std::vector<std::string_view> views;
  for (const util::SecretString& s : strings) {
    if (!s.empty()) views.emplace_back(s);
  }
  build(std::move(views));
}

// The strings go into one pool, sorted and without repeats, so that the strings sharing a prefix are
// neighbours and each node's label is a slice of the first string below it.
void masker::build(std::vector<std::string_view> strings) {
  std::sort(strings.begin(), strings.end());
  strings.erase(std::unique(strings.begin(), strings.end()), strings.end());
  std::size_t total = 0;
  for (std::string_view s : strings) total += s.size();
  pool_.reserve(total);
  std::vector<std::string_view> pooled;
  pooled.reserve(strings.size());
  for (std::string_view s : strings) {
    std::size_t off = pool_.size();
    pool_.insert(pool_.end(), s.begin(), s.end());
    pooled.emplace_back(reinterpret_cast<const char*>(pool_.data()) + off, s.size());
  }
  for (std::string_view s : pooled) {
    const auto* u = reinterpret_cast<const unsigned char*>(s.data());
    if (s.size() == 1) {
      for (unsigned b = 0; b < 256; ++b) {
        pairs_[unsigned{u[0]} | b << 8] = 1;
        set(shortPairs_, (unsigned{u[0]} << 8) | b);
      }
      continue;
    }
    pairs_[pairKey(u)] = 1;
    if (s.size() < 4) {
      set(shortPairs_, (unsigned{u[0]} << 8) | u[1]);
    } else {
      set(quads_, quadKey(u));
    }
  }
  nodes_.emplace_back();
  addChildren(0, pooled, 0);
  for (std::uint32_t c = nodes_[0].firstChild; c < nodes_[0].firstChild + nodes_[0].childCount; ++c) {
    rootChild_[static_cast<unsigned char>(pool_[nodes_[c].labelOff])] = c;
  }
}

// Gives the parent one child per distinct byte at depth among the strings (sorted, all longer than depth),
// the children side by side in nodes_.
void masker::addChildren(std::uint32_t parent, std::span<const std::string_view> strings, std::size_t depth) {
  std::vector<std::span<const std::string_view>> groups;
  for (std::size_t i = 0; i < strings.size();) {
    std::size_t j = i + 1;
    while (j < strings.size() && strings[j][depth] == strings[i][depth]) ++j;
    groups.push_back(strings.subspan(i, j - i));
    i = j;
  }
  auto first = static_cast<std::uint32_t>(nodes_.size());
  nodes_[parent].firstChild = first;
  nodes_[parent].childCount = static_cast<std::uint32_t>(groups.size());
  nodes_.resize(nodes_.size() + groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::span<const std::string_view> group = groups[g];
    // Sorted, so the prefix that all share is the one the first and the last share.
    std::string_view a = group.front();
    std::string_view b = group.back();
    std::size_t end = depth + 1;
    while (end < a.size() && end < b.size() && a[end] == b[end]) ++end;
    auto idx = first + static_cast<std::uint32_t>(g);
    nodes_[idx].labelOff = static_cast<std::uint32_t>(a.data() - reinterpret_cast<const char*>(pool_.data()) + depth);
    nodes_[idx].labelLen = static_cast<std::uint32_t>(end - depth);
    // Only the first (shortest) string of the group can end here; the others go on below.
    nodes_[idx].terminal = a.size() == end;
    std::span<const std::string_view> below = nodes_[idx].terminal ? group.subspan(1) : group;
    if (!below.empty()) addChildren(idx, below, end);
  }
}

masker::walkResult masker::walk(const char* p, std::size_t n, bool final) const {
  walkResult r;
  std::uint32_t c = rootChild_[static_cast<unsigned char>(p[0])];
  std::size_t pos = 0;
  const char* pool = reinterpret_cast<const char*>(pool_.data());
  while (c != 0) {
    const node& nd = nodes_[c];
    std::size_t avail = n - pos;
    std::size_t m = std::min<std::size_t>(nd.labelLen, avail);
    if (std::memcmp(p + pos, pool + nd.labelOff, m) != 0) return r;
    if (avail < nd.labelLen) {
      r.hold = !final;  // the output ends inside a longer string
      return r;
    }
    pos += nd.labelLen;
    if (nd.terminal) r.match = pos;
    if (nd.childCount == 0) return r;
    if (pos == n) {
      r.hold = !final;  // a longer string goes on from here
      return r;
    }
    auto next = static_cast<unsigned char>(p[pos]);
    c = 0;
    for (std::uint32_t k = nd.firstChild; k < nd.firstChild + nd.childCount; ++k) {
      if (static_cast<unsigned char>(pool[nodes_[k].labelOff]) == next) {
        c = k;
        break;
      }
    }
  }
  return r;
}

std::size_t masker::nextCandidate(const unsigned char* u, std::size_t i, std::size_t n) const {
  // Sixteen positions at a time while the four bytes from the last lie inside the buffer: a mask of those
  // whose two bytes may begin a string, without a branch per position; then the four-byte filter for each.
  // (Nothing past the buffer may be read: whatever lies there would decide whether a value's first bytes
  // at its end are held back.)
  while (i + 16 + 3 <= n) {
    unsigned hits = 0;
    for (unsigned k = 0; k < 16; ++k) hits |= unsigned{pairAt(u + i + k)} << k;
    for (; hits != 0; hits &= hits - 1) {
      std::size_t p = i + static_cast<std::size_t>(std::countr_zero(hits));
      if (mayStartAt(u + p)) return p;
    }
    i += 16;
  }
  for (; i + 1 < n; ++i) {
    if (pairAt(u + i) != 0 && (i + 4 > n || mayStartAt(u + i))) return i;
  }
  return i;
}

masker::scanResult masker::scan(const char* buf, std::size_t n, bool final, util::SecretString& out) const {
  if (pool_.empty()) return {n, false};
  const auto* u = reinterpret_cast<const unsigned char*>(buf);
  std::size_t i = 0;
  std::size_t decided = 0;  // buf[decided, i) goes out as it is
  bool masked = false;
  while (i < n) {
    i = nextCandidate(u, i, n);
    walkResult r = walk(buf + i, n - i, final);
    if (r.hold) break;
    if (r.match == 0) {
      ++i;
      continue;
    }
    out.append(buf + decided, i - decided);
    out.append(kMaskReplacement);
    masked = true;
    i += r.match;
    decided = i;
  }
  if (masked) out.append(buf + decided, i - decided);
  return {i, masked};
}

util::Status masker::emit(std::string_view data, bool final) {
  // The usual case: nothing held, so the data is scanned where it lies and only its tail is kept.
  bool inPlace = held_.empty();
  if (!inPlace) held_.append(data);
  std::string_view src = inPlace ? data : std::string_view(held_);
  out_.clear();
  scanResult r = scan(src.data(), src.size(), final, out_);
  // Output with nothing hidden in it is written from where it lies.
  std::string_view decided = r.masked ? std::string_view(out_) : src.substr(0, r.stop);
  util::Status st = decided.empty() ? util::Status{} : w_->Write(decided);
  if (inPlace) {
    held_.assign(data.substr(r.stop));
  } else {
    held_.erase(0, r.stop);
  }
  return st;
}

util::Status masker::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  return emit(data, false);
}

util::Status masker::flush() {
  std::lock_guard lock(mu_);
  // What is held is the beginning of a value that never completed (the child was cut short, or its output
  // stopped being relayed): written in clear, most of a value would show.
  if (held_.size() >= kShortestLineForm) {
    held_.clear();
    return w_->Write(kMaskReplacement);
  }
  return emit({}, true);
}

std::size_t masker::heldSize() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

}  // namespace brev::cli
