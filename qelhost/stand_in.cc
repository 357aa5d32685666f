/*
 * Each extern "C" operation at the end fills a Call, does its work on one process-wide State and
 * hands the Call to Record, which stores it and then runs the observer. Config objects enter their
 * two handles into that State, so GetParam and ChannelConstruct can turn a bare handle back into
 * its Config. Callers drive the other side: Module loads a library and offers it a Config,
 * SendEvent and DestroyChannel call through the channel's table, and Calls returns what was
 * recorded. One non-recursive mutex guards the State, so an operation must release it before it
 * calls Record.
 */
#include "qelhost/stand_in.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "qelhost/host_platform.h"

namespace qelhost {

namespace {

// Host flag bits that a new channel starts with, so tests can see that the
// module keeps them.
constexpr std::uint32_t kInitialFlags = 0x00000101u;

struct State {
  std::mutex mu;
  std::vector<Call> calls;
  // Owns the messages that recorded Calls point to. The unique_ptr keeps a message at a fixed
  // address while the deque grows, until ClearCalls frees it.
  std::deque<std::unique_ptr<Message>> messages;
  std::function<void(const Call&)> observer;
  bool makeMessages = true;
  // Every live handle, offer and channel alike, to its Config.
  std::map<qel::ConfigHandle, Config*> configs;
  // The channel constructed on each channel handle.
  std::map<qel::ConfigHandle, qel::Channel*> channelOf;
  int liveChannels = 0;
  unsigned nextSerial = 1;
};

// The State is never deleted, so a Config with static lifetime can still lock the mutex when it is
// destroyed at program exit.
State& S() {
  static State* state = new State;
  return *state;
}

void Record(const Call& call) {
  // The observer is copied under the lock and run after its release, so it may itself use Calls,
  // ClearCalls or a host operation without deadlock. An operation it invokes is recorded too and
  // runs the observer again, so such an observer must end the recursion itself.
  std::function<void(const Call&)> observer;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    S().calls.push_back(call);
    observer = S().observer;
  }
  if (observer) observer(call);
}

Call MakeCall(Op op, qel::Channel* channel) {
  Call call;
  call.op = op;
  call.channel = channel;
  return call;
}

// Building a std::string from null is undefined, so null becomes an empty text. In the record the
// two look the same.
std::string TextOrEmpty(const char* text) { return text == nullptr ? std::string() : std::string(text); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Runs `body`, one host operation's work, and returns its result. An
// exception is not let out to the module, which cannot catch it: it is
// reported on stderr and `onFailure` returned instead.
template <typename R, typename Body>
R Guarded(const char* operation, R onFailure, Body&& body) noexcept {
  // Record runs inside the body, so an exception from the observer also ends here: the Call is
  // already stored, yet the module receives `onFailure`.
  try {
    return body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stand-in host: %s failed: %s\n", operation, e.what());
  } catch (...) {
    std::fprintf(stderr, "stand-in host: %s failed: an unknown exception\n", operation);
  }
  return onFailure;
}

}  // namespace

// The handles are the addresses of two members, so they differ from each other and stay fixed for
// the object's life. Both lead to this one Config.
Config::Config() {
  std::lock_guard<std::mutex> lock(S().mu);
  S().configs[offerHandle()] = this;
  S().configs[channelHandle()] = this;
}

// A channel may outlive its Config. From then on GetParam finds nothing for its handle and answers
// null, and ChannelDestruct finds no entry to erase.
Config::~Config() {
  std::lock_guard<std::mutex> lock(S().mu);
  S().configs.erase(offerHandle());
  S().configs.erase(channelHandle());
  S().channelOf.erase(channelHandle());
}

Config& Config::Set(const std::string& key, const std::string& text) {
  entries_[key] = Entry{Kind::kText, text};
  return *this;
}

Config& Config::SetNull(const std::string& key) {
  entries_.erase(key);
  return *this;
}

Config& Config::SetAllOnes(const std::string& key) {
  // The stored text is unused for this kind; Lookup goes by the kind alone.
  entries_[key] = Entry{Kind::kAllOnes, std::string()};
  return *this;
}

Config& Config::SetChannelName(const std::string& name) {
  channelName_ = name;
  return *this;
}

std::vector<std::string> Config::LookedUp() const {
  std::lock_guard<std::mutex> lock(S().mu);
  return lookedUp_;
}

void Config::NoteLookup(const std::string& key) {
  // Takes no lock, because the caller already holds the mutex and locking it twice from one thread
  // is undefined.
  if (std::find(lookedUp_.begin(), lookedUp_.end(), key) == lookedUp_.end()) lookedUp_.push_back(key);
}

const char* Config::Lookup(const std::string& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  // A key set to empty text gives a pointer to an empty string, unlike a missing key, which gives
  // null.
  return it->second.kind == Kind::kAllOnes ? qel::AllOnesText() : it->second.text.c_str();
}

const char* OpName(Op op) {
  switch (op) {
    case Op::kGetParam: return "GetParam";
    case Op::kParseChannelId: return "ParseChannelId";
    case Op::kConstruct: return "ChannelConstruct";
    case Op::kDestruct: return "ChannelDestruct";
    case Op::kSetInfoText: return "SetInfoText";
    case Op::kRequestEvents: return "RequestEvents";
    case Op::kNewMessage: return "NewMessage";
    case Op::kDeliverMessage: return "DeliverMessage";
    case Op::kWriteLog: return "WriteLog";
    case Op::kSlot0: return "ChannelSlot0";
    case Op::kSlot1: return "ChannelSlot1";
    case Op::kSlot4: return "ChannelSlot4";
  }
  return "?";
}

std::vector<Call> Calls() {
  std::lock_guard<std::mutex> lock(S().mu);
  // The copy is shallow for pointers: `answer` still points into a Config's entry and `message`
  // into the State's messages, so neither may be read once its owner has dropped it.
  return S().calls;
}

void ClearCalls() {
  std::lock_guard<std::mutex> lock(S().mu);
  S().calls.clear();
  // Messages go together with the calls that point to them. Pointers from an earlier Calls(), or
  // ones a module got from NewMessage and has yet to deliver, dangle after this.
  S().messages.clear();
}

void SetCallObserver(std::function<void(const Call&)> observer) {
  std::lock_guard<std::mutex> lock(S().mu);
  // A Record on another thread may already have copied the previous observer, so that one can
  // still run shortly after this returns.
  S().observer = std::move(observer);
}

void SetMakeMessages(bool make) {
  std::lock_guard<std::mutex> lock(S().mu);
  S().makeMessages = make;
}

bool EventSignalled(qel::EventHandle event) { return platform::IsSignalled(event); }

int LiveChannels() {
  std::lock_guard<std::mutex> lock(S().mu);
  return S().liveChannels;
}

void* HostExportByOrdinal(int ordinal) { return platform::ExportByOrdinal(ordinal); }

Module::Module(const std::string& path) {
  std::string reason;
  handle_ = platform::OpenLibrary(path, &reason);
  if (handle_ == nullptr) {
    error_ = "cannot load module '" + path + "': " + reason;
    return;
  }
  addChannel_ = reinterpret_cast<AddChannelFn>(platform::FindSymbol(handle_, "_AddChannel"));
  version_ = static_cast<const std::uint32_t*>(platform::FindSymbol(handle_, "_Version"));
  // The library stays open when an export is missing; ok() is then false and the destructor closes
  // the handle.
  if (addChannel_ == nullptr || version_ == nullptr) {
    error_ = "module '" + path + "' does not export " +
             (addChannel_ == nullptr && version_ == nullptr ? "_AddChannel and _Version"
              : addChannel_ == nullptr                      ? "_AddChannel"
                                                            : "_Version");
  }
}

// This unloads the module's code, so channels whose functions lie in it must be destroyed first.
Module::~Module() {
  if (handle_ != nullptr) platform::CloseLibrary(handle_);
}

// Requires ok(), since addChannel_ is null otherwise.
qel::Channel* Module::AddChannel(Config& config) const { return addChannel_(config.offerHandle()); }

void* Module::Symbol(const char* name) const { return platform::FindSymbol(handle_, name); }

bool ParseChannelIdText(const std::string& t, qel::ChannelId* id) {
  // Parses t[from..] as 1 to `maxDigits` hexadecimal digits.
  auto hex = [&t](std::size_t from, std::size_t maxDigits, std::uint32_t* out) {
    // The first test must come first: with `from` beyond the end, the unsigned subtraction in the
    // second would wrap round.
    if (t.size() <= from || t.size() - from > maxDigits) return false;
    std::uint32_t number = 0;
    for (std::size_t i = from; i < t.size(); ++i) {
      const int d = HexDigit(t[i]);
      if (d < 0) return false;
      // With at most 8 digits the largest result is FFFFFFFF, so 32 bits never overflow.
      number = number * 16 + static_cast<std::uint32_t>(d);
    }
    *out = number;
    return true;
  };
  std::uint32_t number = 0;
  // Text that fails here still gets a try at the second form: "#.1/2" is read as an identifier
  // whose first character is '#'.
  if (t.size() >= 2 && t[0] == '#' && hex(1, 8, &number)) {
    *id = number;
    return true;
  }
  // "T.1/1F" gives 0x54 for 'T', 0x31 << 8 for '1' and 0x1F << 16, together 0x001F3154, the same
  // as "#1F3154". The casts to unsigned char keep characters above 0x7F from sign-extending into
  // the higher bits.
  if (t.size() >= 5 && t[1] == '.' && t[3] == '/' && hex(4, 4, &number)) {
    *id = static_cast<unsigned char>(t[0]) | (static_cast<std::uint32_t>(static_cast<unsigned char>(t[2])) << 8) |
          (number << 16);
    return true;
  }
  return false;
}

std::string ChannelIdText(qel::ChannelId id) {
  char number[8];
  std::snprintf(number, sizeof number, "%04X", static_cast<unsigned>(id >> 16));
  // 0x001F3154 comes out as "T.1/001F", the number padded to four digits.
  return std::string(1, static_cast<char>(id & 0xFF)) + "." + std::string(1, static_cast<char>((id >> 8) & 0xFF)) +
         "/" + number;
}

int SendEvent(qel::Channel* channel, std::uint32_t code) {
  return channel->vtbl->handleEvent(channel, code);
}

void DestroyChannel(qel::Channel* channel) { channel->vtbl->destroy(channel, 1); }

std::string DefaultModulePath() { return platform::ExecutableDir() + platform::ModuleFileName(); }

}  // namespace qelhost

// The host operations themselves.
using qelhost::Call;
using qelhost::Guarded;
using qelhost::MakeCall;
using qelhost::Op;
using qelhost::Record;
using qelhost::S;

extern "C" {

const char* QEL_CALL GetParam(qel::ConfigHandle cfg, const char* key) noexcept {
  return Guarded("GetParam", static_cast<const char*>(nullptr), [&] {
    Call call = MakeCall(Op::kGetParam, nullptr);
    call.config = cfg;
    call.text = qelhost::TextOrEmpty(key);
    {
      std::lock_guard<std::mutex> lock(S().mu);
      // An unknown handle or a null key leaves the answer null, but the call is recorded all the
      // same.
      auto it = S().configs.find(cfg);
      if (it != S().configs.end() && key != nullptr) {
        call.answer = it->second->Lookup(key);
        it->second->NoteLookup(key);
      }
      // Channels are entered under the channel handle only, so a lookup through the offer handle
      // records no channel. The event is sampled under the lock, while ChannelDestruct cannot yet
      // have removed the channel and deleted it.
      auto ch = S().channelOf.find(cfg);
      if (ch != S().channelOf.end()) {
        call.channel = ch->second;
        call.eventSignalled = qelhost::platform::IsSignalled(ch->second->event);
      }
    }
    Record(call);
    return call.answer;
  });
}

// Reads the forms of kChannelIdForms. Any other text, and null, give 0.
qel::ChannelId QEL_CALL ParseChannelId(const char* text) noexcept {
  return Guarded("ParseChannelId", qel::ChannelId{0}, [&] {
    Call call = MakeCall(Op::kParseChannelId, nullptr);
    call.text = qelhost::TextOrEmpty(text);
    // Stays 0 when the text does not parse. "#0" gives 0 as well, so the result alone cannot tell
    // the two cases apart.
    qel::ChannelId id = 0;
    qelhost::ParseChannelIdText(call.text, &id);
    call.number = id;
    Record(call);
    return id;
  });
}

void QEL_CALL ChannelConstruct(qel::Channel* self, qel::ChannelId id, const char* module,
                               qel::ConfigHandle cfg) noexcept {
  // The base is filled in before the guarded part, so flags, config and event are set even if
  // recording the call fails.
  std::memset(self, 0, sizeof(qel::Channel));
  self->flags = qelhost::kInitialFlags;
  self->config = cfg;
  self->event = qelhost::platform::NewEvent();
  Guarded("ChannelConstruct", 0, [&] {
    Call call = MakeCall(Op::kConstruct, self);
    call.config = cfg;
    call.number = id;
    call.text = qelhost::TextOrEmpty(module);
    {
      std::lock_guard<std::mutex> lock(S().mu);
      ++S().liveChannels;
      // The serial is used up even when another name wins: after two named channels, a third from
      // module "m" becomes "m#3".
      std::string name = call.text + "#" + std::to_string(S().nextSerial++);
      auto it = S().configs.find(cfg);
      if (it != S().configs.end()) {
        qelhost::Config* config = it->second;
        // Replaces the offered handle, so that later GetParam calls through the base's `config`
        // can be traced to this channel. For an unknown handle the base keeps `cfg`.
        self->config = config->channelHandle();
        S().channelOf[self->config] = self;
        if (!config->channelName().empty()) {
          name = config->channelName();
        } else {
          config->NoteLookup("Name");
          const char* given = config->Lookup("Name");
          // The all-ones answer is compared as a pointer and must not be read as text. An empty
          // "Name" text does count and gives an empty name.
          if (given != nullptr && given != qel::AllOnesText()) name = given;
        }
      }
      std::strncpy(self->name, name.c_str(), qel::kNameMax);
    }
    Record(call);
    return 0;
  });
}

void QEL_CALL ChannelDestruct(qel::Channel* self, int flags) noexcept {
  {
    std::lock_guard<std::mutex> lock(S().mu);
    auto it = S().channelOf.find(self->config);
    // A later channel on the same Config takes over the entry, so it is erased only if it is still
    // this channel's. Erasing it before DeleteEvent keeps GetParam from asking about a deleted
    // event.
    if (it != S().channelOf.end() && it->second == self) S().channelOf.erase(it);
    --S().liveChannels;
  }
  qelhost::platform::DeleteEvent(self->event);
  self->event = nullptr;
  Guarded("ChannelDestruct", 0, [&] {
    Call call = MakeCall(Op::kDestruct, self);
    call.number = static_cast<std::uint32_t>(flags);
    call.config = self->config;
    Record(call);
    return 0;
  });
}

void QEL_CALL SetInfoText(qel::Channel* self, const char* text) noexcept {
  Guarded("SetInfoText", 0, [&] {
    Call call = MakeCall(Op::kSetInfoText, self);
    call.text = qelhost::TextOrEmpty(text);
    Record(call);
    return 0;
  });
}

void QEL_CALL RequestEvents(qel::Channel* self, std::uint32_t mask) noexcept {
  Guarded("RequestEvents", 0, [&] {
    Call call = MakeCall(Op::kRequestEvents, self);
    call.number = mask;
    Record(call);
    return 0;
  });
}

void* QEL_CALL NewMessage(qel::Channel* self, int kind, int a, int b, ...) noexcept {
  const char* text = nullptr;
  double value = 0;
  int valueInt = 0;
  double extra1 = 0;
  double extra2 = 0;
  va_list args;
  va_start(args, b);
  // The variable arguments must be read in this function, as va_start does not work inside the
  // lambda. Their types and order must match what the caller passes for the kind; for other kinds
  // none are read.
  if (kind == qel::MSG_TEXT) {
    text = va_arg(args, const char*);
  } else if (kind == qel::MSG_VALUE) {
    value = va_arg(args, double);
    valueInt = va_arg(args, int);
    extra1 = va_arg(args, double);
    extra2 = va_arg(args, double);
  }
  va_end(args);
  return Guarded("NewMessage", static_cast<void*>(nullptr), [&] {
    auto message = std::make_unique<qelhost::Message>();
    message->kind = kind;
    message->a = a;
    message->b = b;
    message->text = qelhost::TextOrEmpty(text);
    message->value = value;
    message->valueInt = valueInt;
    message->extra1 = extra1;
    message->extra2 = extra2;

    Call call = MakeCall(Op::kNewMessage, self);
    call.number = static_cast<std::uint32_t>(kind);
    void* result = nullptr;
    {
      std::lock_guard<std::mutex> lock(S().mu);
      // When messages are off, the unique_ptr keeps the message and frees it on return, and both
      // the recorded pointer and the result are null.
      if (S().makeMessages) {
        call.message = message.get();
        result = message.get();
        S().messages.push_back(std::move(message));
      }
    }
    Record(call);
    return result;
  });
}

void QEL_CALL DeliverMessage(qel::Channel* self, void* message) noexcept {
  Guarded("DeliverMessage", 0, [&] {
    Call call = MakeCall(Op::kDeliverMessage, self);
    // The pointer is taken as a Message without a check, so it must come from NewMessage. Delivery
    // neither frees nor moves the message; the State owns it from its creation.
    call.message = static_cast<const qelhost::Message*>(message);
    Record(call);
    return 0;
  });
}

void QEL_CALL WriteLog(const char* text, int level) noexcept {
  Guarded("WriteLog", 0, [&] {
    Call call = MakeCall(Op::kWriteLog, nullptr);
    call.text = qelhost::TextOrEmpty(text);
    // A negative level wraps: -1 is recorded as 0xFFFFFFFF.
    call.number = static_cast<std::uint32_t>(level);
    Record(call);
    return 0;
  });
}

int QEL_CALL ChannelSlot0(qel::Channel* self) noexcept {
  Guarded("ChannelSlot0", 0, [&] {
    Record(MakeCall(Op::kSlot0, self));
    return 0;
  });
  // Returned outside the guarded part, so the module gets this value even when recording fails;
  // the other two slots work the same way.
  return qel::kOrdSlot0;
}

int QEL_CALL ChannelSlot1(qel::Channel* self) noexcept {
  Guarded("ChannelSlot1", 0, [&] {
    Record(MakeCall(Op::kSlot1, self));
    return 0;
  });
  return qel::kOrdSlot1;
}

int QEL_CALL ChannelSlot4(qel::Channel* self) noexcept {
  Guarded("ChannelSlot4", 0, [&] {
    Record(MakeCall(Op::kSlot4, self));
    return 0;
  });
  return qel::kOrdSlot4;
}

}  // extern "C"
