// A stand-in for the host application: it implements every host operation
// that a channel module imports, records each call with copies of its
// texts, keeps channel configurations, and loads a module the way the host
// does. Used by the tests and by the qelhost program.
//
// The record and the configurations are process-wide, as the host's are.
// All functions are safe to call from several threads.
#ifndef QELHOST_STAND_IN_H_
#define QELHOST_STAND_IN_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/qel_host.h"

namespace qelhost {

// One channel's parameters. The handle offered to a module's _AddChannel
// differs from the one the Channel constructor stores in the base's
// `config`; GetParam answers both.
class Config {
 public:
  Config();
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // GetParam answers `key` with `text` (copied; stays valid until the key is
  // set again or the Config dies).
  Config& Set(const std::string& key, const std::string& text);
  // GetParam answers `key` with a null pointer; the same as never setting it.
  Config& SetNull(const std::string& key);
  // GetParam answers `key` with the all-ones pointer.
  Config& SetAllOnes(const std::string& key);
  // The name that the Channel constructor gives a channel built on this
  // configuration, cut to the base's name field. Without one, a "Name"
  // parameter names the channel, and without that the module's name and a
  // serial number do.
  Config& SetChannelName(const std::string& name);
  const std::string& channelName() const { return channelName_; }

  // The handle to pass to _AddChannel.
  qel::ConfigHandle offerHandle() { return &offerTag_; }
  // The handle that the Channel constructor gives the base.
  qel::ConfigHandle channelHandle() { return &channelTag_; }

  // The answer of GetParam for `key`.
  const char* Lookup(const std::string& key) const;
  // The keys that GetParam was asked for on this configuration's handles,
  // and those that the stand-in's own operations read ("Name"), each once,
  // in the order of their first lookup.
  std::vector<std::string> LookedUp() const;
  // Records a lookup of `key`, for LookedUp. The stand-in's operations call
  // it, holding the lock that LookedUp takes.
  void NoteLookup(const std::string& key);

 private:

  enum class Kind { kText, kAllOnes };
  struct Entry {
    Kind kind;
    std::string text;
  };
  std::map<std::string, Entry> entries_;
  std::vector<std::string> lookedUp_;
  std::string channelName_;
  char offerTag_ = 0;
  char channelTag_ = 0;
};

// The host operations, as recorded.
enum class Op {
  kGetParam,
  kParseChannelId,
  kConstruct,
  kDestruct,
  kSetInfoText,
  kRequestEvents,
  kNewMessage,
  kDeliverMessage,
  kWriteLog,
  kSlot0,
  kSlot1,
  kSlot4,
};

// Returns the operation's name, e.g. "GetParam".
const char* OpName(Op op);

// A message made by NewMessage and owned by the host once delivered.
struct Message {
  int kind = 0;
  int a = 0;
  int b = 0;
  std::string text;   // MSG_TEXT
  double value = 0;   // MSG_VALUE: the value, an int and two doubles
  int valueInt = 0;
  double extra1 = 0;
  double extra2 = 0;
};

// One call of a host operation. Fields that the operation has no use for
// keep their defaults.
struct Call {
  Op op;
  qel::Channel* channel = nullptr;
  qel::ConfigHandle config = nullptr;
  // The key, ID text, module name, info text or log text, copied.
  std::string text;
  // GetParam's answer (which may be null or all ones, never dereferenced).
  const char* answer = nullptr;
  // The ChannelId, event mask, log level, message kind or destructor flags.
  std::uint32_t number = 0;
  // GetParam on a constructed channel's config: was its event signalled?
  bool eventSignalled = false;
  // NewMessage: the message made; DeliverMessage: the message delivered.
  const Message* message = nullptr;
};

// Returns a copy of every call recorded since the last ClearCalls.
std::vector<Call> Calls();
void ClearCalls();

// Called with each call as it is recorded, from the calling thread, or
// nothing when `observer` is empty.
void SetCallObserver(std::function<void(const Call&)> observer);

// When false, NewMessage returns null instead of a message (default true).
void SetMakeMessages(bool make);

// Whether `event`, as created by the stand-in Channel constructor, is
// signalled.
bool EventSignalled(qel::EventHandle event);

// How many channels are constructed and not yet destroyed.
int LiveChannels();

// The address under which QEL.EXE exports `ordinal`, or null where the
// platform has no ordinal exports (the native build).
void* HostExportByOrdinal(int ordinal);

// A loaded channel module.
class Module {
 public:
  using AddChannelFn = qel::Channel*(QEL_CALL*)(qel::ConfigHandle);

  // Loads the module at `path`; ok() tells whether it loaded and exports
  // _AddChannel and _Version, error() why not: a sentence naming the path
  // and, when the library did not load, the system's reason.
  explicit Module(const std::string& path);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  bool ok() const { return addChannel_ != nullptr && version_ != nullptr; }
  const std::string& error() const { return error_; }

  // Offers `config` to _AddChannel; returns its result.
  qel::Channel* AddChannel(Config& config) const;
  // The value of the exported _Version word.
  std::uint32_t Version() const { return *version_; }
  // The address of the export `name`, or null.
  void* Symbol(const char* name) const;

 private:
  void* handle_ = nullptr;
  AddChannelFn addChannel_ = nullptr;
  const std::uint32_t* version_ = nullptr;
  std::string error_;
};

// The channel identifier forms that the stand-in's ParseChannelId reads,
// in words.
constexpr const char kChannelIdForms[] =
    "c.c/hhhh (a character, '.', a character, '/', then 1 to 4 hexadecimal digits, as in T.1/1F) or "
    "#hhhhhhhh (the packed identifier in 8 hexadecimal digits)";
// Reads `text` in one of kChannelIdForms into *id, the packed form also
// with 1 to 7 digits (which the qelhost program warns about). Returns
// false, leaving *id untouched, for any other text; ParseChannelId then
// gives 0.
bool ParseChannelIdText(const std::string& text, qel::ChannelId* id);
// `id` as the host shows one, "c.c/hhhh": its first and second character
// (each as it is, a NUL included) and its number in four hexadecimal digits.
std::string ChannelIdText(qel::ChannelId id);

// Sends `code` to the channel's slot 3 and returns its result.
int SendEvent(qel::Channel* channel, std::uint32_t code);
// Destroys the channel through slot 2, as the host does.
void DestroyChannel(qel::Channel* channel);

// Where the module lies beside the running executable: qel_file.dll on
// Win32, qel_file.so natively.
std::string DefaultModulePath();

}  // namespace qelhost

#endif  // QELHOST_STAND_IN_H_
