/*
 * Unpacks one executable from a release archive held in memory, walking the entries with
 * libarchive until the wanted one turns up. The library is loaded at run time and reached through
 * a table of function pointers, so extract can fail with an error where the library is absent. The
 * target system's name picks both the archive format and the rule for matching an entry. The
 * result is returned as a string of bounded size and nothing is written to disk.
 */
#include "selfupdate/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>

#include "platform/lazylib.h"
#include "selfupdate/updater.h"
#include "util/format.h"

namespace brev::selfupdate {

const char* libarchiveName = "libarchive.so.13";

namespace {

// The functions of libarchive an extraction calls; the headers give the types and constants only.
struct Archive {
  // decltype only takes the type from the header and makes no call, so the program does not have
  // to be linked against the library.
  decltype(&archive_read_new) read_new = nullptr;
  decltype(&archive_read_free) read_free = nullptr;
  decltype(&archive_read_support_format_zip) support_zip = nullptr;
  decltype(&archive_read_support_format_tar) support_tar = nullptr;
  decltype(&archive_read_support_filter_gzip) support_gzip = nullptr;
  decltype(&archive_read_open_memory) open_memory = nullptr;
  decltype(&archive_read_next_header) next_header = nullptr;
  decltype(&archive_read_data) read_data = nullptr;
  decltype(&archive_error_string) error_string = nullptr;
  decltype(&archive_entry_pathname) entry_pathname = nullptr;
  decltype(&archive_entry_filetype) entry_filetype = nullptr;
};

util::Result<const Archive*> libarchive() {
  // Field and symbol name are paired by hand: a function added to Archive needs its line here too,
  // or its pointer stays null.
  static platform::LazyLibrary<Archive> lib{libarchiveName, [](platform::SymbolResolver& r, Archive& a) {
                                              r(a.read_new, "archive_read_new");
                                              r(a.read_free, "archive_read_free");
                                              r(a.support_zip, "archive_read_support_format_zip");
                                              r(a.support_tar, "archive_read_support_format_tar");
                                              r(a.support_gzip, "archive_read_support_filter_gzip");
                                              r(a.open_memory, "archive_read_open_memory");
                                              r(a.next_header, "archive_read_next_header");
                                              r(a.read_data, "archive_read_data");
                                              r(a.error_string, "archive_error_string");
                                              r(a.entry_pathname, "archive_entry_pathname");
                                              r(a.entry_filetype, "archive_entry_filetype");
                                            }};
  return lib.Get();
}

util::Error readerError(const Archive& lib, archive* a) {
  const char* text = lib.error_string(a);
  // The library may have no text for a failure, and a std::string must not be built from null.
  return util::Error(text != nullptr ? std::string(text) : std::string("archive read failed"));
}

// The entry's bytes, at most kDownloadCap.
util::Result<std::string> readCapped(const Archive& lib, archive* a) {
  std::string out;
  char buf[65536];
  for (;;) {
    la_ssize_t n = lib.read_data(a, buf, sizeof buf);
    if (n < 0) return util::Fail(readerError(lib, a));
    if (n == 0) return out;
    // Counts unpacked bytes, so a small archive that expands enormously is stopped as well. The
    // test precedes the append: exactly kDownloadCap bytes pass, one more fails.
    if (out.size() + static_cast<std::size_t>(n) > kDownloadCap) {
      return util::Fail(std::string("binary larger than the download cap"));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool wanted(const Archive& lib, archive_entry* e, bool windows) {
  const char* name = lib.entry_pathname(e);
  if (name == nullptr) return false;
  std::string_view n(name);
  if (windows) return n == "brev.exe";
  // Tar archives made from "." store "./brev". Only that prefix is removed, so "bin/brev" does not
  // match, nor does a directory or link named "brev".
  if (n.starts_with("./")) n.remove_prefix(2);
  return n == "brev" && lib.entry_filetype(e) == AE_IFREG;
}

}  // namespace

util::Result<std::string> extract(std::string_view bytes, std::string_view goos) {
  auto loaded = libarchive();
  if (!loaded) return util::Fail(util::Error::Wrapf("reading the archive needs libarchive", loaded.error()));
  const Archive& lib = **loaded;
  bool windows = goos == "windows";
  // libarchive also accepts uncompressed input without being asked, so a plain tar would get
  // through without this test.
  if (!windows && !bytes.starts_with("\x1f\x8b")) return util::Fail(std::string("gzip: invalid header"));
  // Frees the reader on every return below, through the pointer from the loaded library.
  std::unique_ptr<archive, decltype(lib.read_free)> a(lib.read_new(), lib.read_free);
  if (!a) return util::Fail(std::string("cannot start an archive reader"));
  if (windows) {
    lib.support_zip(a.get());
  } else {
    lib.support_gzip(a.get());
    lib.support_tar(a.get());
  }
  // The reader works directly on the caller's bytes, which therefore have to stay in place until
  // extraction ends.
  if (lib.open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return util::Fail(readerError(lib, a.get()));
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = lib.next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_WARN means the entry is still usable, so only worse results stop the walk.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return util::Fail(readerError(lib, a.get()));
    // The first match decides, even if reading it fails. Data of entries passed over is skipped by
    // the next header call.
    if (wanted(lib, entry, windows)) return readCapped(lib, a.get());
  }
  return util::Fail(std::string(windows ? "no brev.exe in the archive" : "no brev in the archive"));
}

}  // namespace brev::selfupdate
