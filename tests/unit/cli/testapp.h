// A captured App for the command frame's tests: its streams are strings and its environment a map.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "cli/core/app.h"
#include "util/io.h"

namespace brev::cli::testing {

struct Captured {
  App app;
  std::shared_ptr<util::StringWriter> out = std::make_shared<util::StringWriter>();
  std::shared_ptr<util::StringWriter> err = std::make_shared<util::StringWriter>();

  explicit Captured(std::map<std::string, std::string> env = {}) {
    app.Stdout = out;
    app.Stderr = err;
    app.Stdin = std::make_shared<util::StringReader>("");
    app.Getenv = [env = std::move(env)](std::string_view k) {
      auto it = env.find(std::string(k));
      return it == env.end() ? std::string() : it->second;
    };
    app.HomeConfigDir = "/nonexistent/brev-test/.config/brevane";
  }
};

// A writer whose every write fails, as a closed pipe or a full disk does.
struct FailingWriter final : util::Writer {
  util::Status Write(std::string_view) override { return util::Fail(std::string("write: broken pipe")); }
};

}  // namespace brev::cli::testing
