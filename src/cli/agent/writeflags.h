// The flags every write command shares: the approval and connection flags (writerFlags) with one set of
// refusals. The value flags are in writematerial.h.
//
// Calling order in a write command: addWriterFlags and, where a value is written, addMaterialFlags; parse;
// refusal and the Ask options; read of the material; open the writer; write; clear the material on every
// way out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cli/core/app.h"
#include "cli/core/flags.h"
#include "cli/core/output.h"
#include "client/writeapproval.h"
#include "util/secret.h"

namespace brev::cli {

// What a write needs of the writer.
enum class writerKind {
  writeResolve = 0,  // promote and discard: the Agent key is wiped once the identity is loaded
  writeSeal = 1,     // writes that seal a value or write a graph node: a signing pin is required
  writeDelete = 2,   // deletes: the Agent key is wiped at once; ownership is asked of the service
};

// The parsed approval and connection flags of one write command.
struct writerFlags {
  std::shared_ptr<bool> noWait = std::make_shared<bool>(false);        // --no-wait
  std::shared_ptr<std::string> resume = std::make_shared<std::string>();  // --ask
  std::shared_ptr<bool> fence;  // --always-ask; null when the command does not register it
  std::shared_ptr<bool> json = std::make_shared<bool>(false);        // --json
  std::shared_ptr<std::string> token = std::make_shared<std::string>();   // --token
  std::shared_ptr<std::int64_t> timeout = std::make_shared<std::int64_t>(0);  // --timeout (seconds)
  client::WriteAsk ask;  // the reason and the seconds to wait, filled by the command

  // --always-ask is registered and set.
  bool fenced() const { return fence && *fence; }
  // The usage refusal of these flags for the command word, or empty: a negative --timeout, an --ask that
  // is not a canonical Write Approval id, and (sealing writes, whose stdin carries the value) --token -.
  std::string refusal(std::string_view command, writerKind kind) const;
};

// Registers --no-wait, --ask, --json, --token, --timeout and, when asked for, --always-ask.
writerFlags addWriterFlags(FlagSet& fs, bool withAlwaysAsk);

}  // namespace brev::cli
