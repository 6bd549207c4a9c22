#include "cli/vault/masker.h"

#include <algorithm>
#include <cstring>

#include "cli/vault/maskforms.h"


namespace brev::cli {

masker::masker(std::shared_ptr<util::Writer> w, std::span<const util::SecretString> strings) : w_(std::move(w)) {
  std::vector<std::string_view> views;
  for (const util::SecretString& s : strings) {
    if (!s.empty()) views.emplace_back(s);
  }
  build(std::move(views));
}

void masker::build(std::vector<std::string_view> strings) {
  std::sort(strings.begin(), strings.end());
  strings.erase(std::unique(strings.begin(), strings.end()), strings.end());
  std::size_t total = 1;
  for (std::string_view s : strings) total += s.size();
  // Room for every node at once: the nodes never move, so the strings' bytes exist once and are wiped.
  nodes_.reserve(total);
  nodes_.emplace_back();
  std::vector<std::uint32_t> path = {0};
  std::string_view prev;
  for (std::string_view s : strings) addString(s, path, prev);
  linkSuffixes();
  buildFilter(strings);
}

// Adds the nodes of s, which sorts after prev (the string added last, whose nodes path holds by depth), so
// that each new child comes after its siblings.
void masker::addString(std::string_view s, std::vector<std::uint32_t>& path, std::string_view& prev) {
  std::size_t shared = 0;
  while (shared < prev.size() && shared < s.size() && prev[shared] == s[shared]) ++shared;
  std::uint32_t sibling = prev.size() > shared ? path[shared + 1] : 0;
  path.resize(shared + 1);
  for (std::size_t d = shared; d < s.size(); ++d) {
    auto id = static_cast<std::uint32_t>(nodes_.size());
    nodes_.emplace_back();
    nodes_[id].byte = static_cast<unsigned char>(s[d]);
    nodes_[id].depth = static_cast<std::uint32_t>(d + 1);
    if (d == shared && sibling != 0) {
      nodes_[sibling].nextSibling = id;
    } else {
      nodes_[path[d]].firstChild = id;
    }
    if (d == 0) rootChild_[nodes_[id].byte] = id;
    path.push_back(id);
  }
  nodes_[path.back()].terminal = true;
  prev = s;
}

// Breadth first, so that a node's parent and suffix are done before it: its suffix link, the longest string
// that begins it, and whether a string occurs in it other than at its first byte.
void masker::linkSuffixes() {
  std::vector<std::uint32_t> queue = {0};
  std::vector<bool> endsWithString(nodes_.size());  // some proper suffix of the node's bytes is a string
  queue.reserve(nodes_.size());
  for (std::size_t q = 0; q < queue.size(); ++q) {
    std::uint32_t n = queue[q];
    for (std::uint32_t c = nodes_[n].firstChild; c != 0; c = nodes_[c].nextSibling) {
      node& nd = nodes_[c];
      if (n != 0) {
        std::uint32_t f = nodes_[n].suffix;
        while (f != 0 && child(f, nd.byte) == 0) f = nodes_[f].suffix;
        nd.suffix = child(f, nd.byte);
      }
      const node& s = nodes_[nd.suffix];
      endsWithString[c] = nd.suffix != 0 && (s.terminal || endsWithString[nd.suffix]);
      nd.longest = nd.terminal ? nd.depth : nodes_[n].longest;
      nd.inner = nodes_[n].inner || endsWithString[c];
      queue.push_back(c);
    }
  }
}

void masker::buildFilter(std::span<const std::string_view> strings) {
  for (std::string_view s : strings) {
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
}

std::size_t masker::nextCandidate(const unsigned char* u, std::size_t i, std::size_t end, std::size_t n) const {
  // Sixteen positions at a time while the four bytes from the last lie inside the buffer: a mask of those
  // whose two bytes may begin a string, without a branch per position; then the four-byte filter for each.
  // (Nothing past the buffer may be read: whatever lies there would decide whether a value's first bytes
  // at its end are held back.)
  while (i + 16 <= end && i + 16 + 3 <= n) {
    unsigned hits = 0;
    for (unsigned k = 0; k < 16; ++k) hits |= unsigned{pairAt(u + i + k)} << k;
    for (; hits != 0; hits &= hits - 1) {
      std::size_t p = i + static_cast<std::size_t>(std::countr_zero(hits));
      if (mayStartAt(u + p)) return p;
    }
    i += 16;
  }
  for (; i < end; ++i) {
    if (i + 1 >= n) return i;
    if (pairAt(u + i) != 0 && (i + 4 > n || mayStartAt(u + i))) return i;
  }
  return end;
}

bool masker::nextWalk(const unsigned char* u, std::size_t i, std::size_t n, walkFrom& w) {
  while (!open_.empty()) {
    openRange& o = open_.back();
    if (i >= o.end) {
      open_.pop_back();
      continue;
    }
    // The first position from i on that is still open at o.end (o.end itself when none is).
    while (nodes_[o.at].depth > o.end - i) o.at = nodes_[o.at].suffix;
    std::size_t open = o.end - nodes_[o.at].depth;
    if (o.inner) {
      // A string may begin before it and end by o.end: those positions are looked at again.
      std::size_t c = nextCandidate(u, i, open, n);
      if (c < open) {
        w = {c, c, 0};
        return true;
      }
    }
    if (o.at == 0) {
      i = o.end;
      open_.pop_back();
      continue;
    }
    w = {open, o.end, o.at};
    return true;
  }
  std::size_t c = nextCandidate(u, i, n, n);
  if (c >= n) return false;
  w = {c, c, 0};
  return true;
}

masker::scanResult masker::scan(const char* buf, std::size_t n, bool final, std::uint32_t resumeAt,
                                std::size_t covered, util::SecretString& out) {
  // Bytes hidden already (the start of a held part inside a stretch that was replaced) are not written
  // again, so the output is built in out.
  scanResult r{n, covered > 0, 0, 0};
  std::size_t decided = covered;  // out holds the output of buf up to here; a hidden stretch ends here
  if (nodes_.size() > 1) scanStrings(buf, n, final, resumeAt, out, r, decided);
  if (r.masked && decided < r.stop) out.append(buf + decided, r.stop - decided);
  if (decided > r.stop) r.covered = decided - r.stop;
  return r;
}

void masker::scanStrings(const char* buf, std::size_t n, bool final, std::uint32_t resumeAt, util::SecretString& out,
                         scanResult& r, std::size_t& decided) {
  const auto* u = reinterpret_cast<const unsigned char*>(buf);
  open_.clear();
  std::size_t i = 0;  // the positions before i are decided
  // An occurrence that begins inside the stretch hidden last (before `decided`) extends it: the union of
  // all occurrences is hidden, one replacement for each stretch of overlapping ones. The positions after
  // the occurrence's first are looked at again, since another one may begin there and reach further.
  auto hide = [&](std::size_t from, std::size_t to) {
    if (from >= decided) {
      out.append(buf + decided, from - decided);
      out.append(kMaskReplacement);
    }
    r.masked = true;
    decided = std::max(decided, to);
    i = from + 1;
  };
  walkFrom w{0, resumeAt == 0 ? 0 : nodes_[resumeAt].depth, resumeAt};
  for (bool resume = resumeAt != 0; resume || nextWalk(u, i, n, w); resume = false) {
    std::uint32_t at = w.at;
    std::size_t pos = w.pos;
    bool noneOpen = false;
    for (std::uint32_t c = 0; !noneOpen;) {
      for (; pos < n && (c = child(at, u[pos])) != 0; ++pos) at = c;
      const node& nd = nodes_[at];
      if (at == 0 || nd.longest != 0 || nd.inner || (pos == n && nd.firstChild != 0)) break;
      // No string begins at w.start or at any position walked over but those still open: the walk goes
      // on from the first of them without walking its bytes again (none open: the filter takes over).
      at = nd.suffix;
      w.start = pos - nodes_[at].depth;
      noneOpen = at == 0;
    }
    if (noneOpen) {
      i = pos;
      continue;
    }
    if (pos == n && nodes_[at].firstChild != 0) {
      // The rest begins a longer string: held until more comes; at the end, hidden when it is long enough
      // to give most of a value away.
      if (!final) {
        r.stop = w.start;
        r.heldAt = at;
        break;
      }
      if (n - w.start >= kShortestLineForm) {
        hide(w.start, n);
        break;
      }
    }
    if (std::size_t len = nodes_[at].longest; len > 0) {
      hide(w.start, w.start + len);
    } else {
      i = w.start + 1;
    }
    open_.push_back({at, pos, nodes_[at].inner});
  }
}

util::Status masker::emit(std::string_view data, bool final) {
  // The usual case: nothing held, so the data is scanned where it lies and only its tail is kept.
  bool inPlace = held_.empty();
  if (!inPlace) held_.append(data);
  std::string_view src = inPlace ? data : std::string_view(held_);
  out_.clear();
  scanResult r = scan(src.data(), src.size(), final, inPlace ? 0 : heldAt_, inPlace ? 0 : heldCovered_, out_);
  // Output with nothing hidden in it is written from where it lies.
  std::string_view decided = r.masked ? std::string_view(out_) : src.substr(0, r.stop);
  util::Status st = decided.empty() ? util::Status{} : w_->Write(decided);
  if (inPlace) {
    held_.assign(data.substr(r.stop));
  } else {
    held_.erase(0, r.stop);
  }
  heldAt_ = r.heldAt;
  heldCovered_ = r.covered;
  return st;
}

util::Status masker::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  return emit(data, false);
}

util::Status masker::flush() {
  std::lock_guard lock(mu_);
  return emit({}, true);
}

void masker::add(std::span<const util::SecretString> more) {
  std::lock_guard lock(mu_);
  std::vector<util::SecretString> all = strings();
  for (const util::SecretString& s : more) {
    if (!s.empty()) all.push_back(s);
  }
  std::vector<node, util::WipingAllocator<node>>().swap(nodes_);
  std::fill(std::begin(rootChild_), std::end(rootChild_), 0);
  std::fill(pairs_.begin(), pairs_.end(), 0);
  std::fill(std::begin(shortPairs_), std::end(shortPairs_), 0);
  std::fill(std::begin(quads_), std::end(quads_), 0);
  build(std::vector<std::string_view>(all.begin(), all.end()));
  // The node of what is held belongs to the old trie: the held bytes are scanned from their first again.
  heldAt_ = 0;
}

std::vector<util::SecretString> masker::strings() const {
  std::vector<util::SecretString> all;
  util::SecretString path;  // the bytes of the node taken last
  std::vector<std::uint32_t> stack;
  for (std::uint32_t c = nodes_[0].firstChild; c != 0; c = nodes_[c].nextSibling) stack.push_back(c);
  while (!stack.empty()) {
    const node& nd = nodes_[stack.back()];
    stack.pop_back();
    path.resize(nd.depth - 1);
    path.push_back(static_cast<char>(nd.byte));
    if (nd.terminal) all.push_back(path);
    for (std::uint32_t c = nd.firstChild; c != 0; c = nodes_[c].nextSibling) stack.push_back(c);
  }
  return all;
}

std::size_t masker::heldSize() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

}  // namespace brev::cli
