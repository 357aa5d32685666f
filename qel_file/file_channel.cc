#include "qel_file/file_channel.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "qel_file/line_reader.h"
#include "qel_file/scan_format.h"

namespace qel {

namespace {

// A value parameter counts as absent when null or all ones.
const char* ValueParam(ConfigHandle cfg, const char* key, const char* fallback) {
  const char* text = GetParam(cfg, key);
  return text == nullptr || text == AllOnesText() ? fallback : text;
}

// A span of bytes to concatenate; it may hold NUL bytes.
struct Piece {
  const char* data;
  std::size_t size;
};

Piece Str(const char* text) { return {text, std::strlen(text)}; }

template <std::size_t N>
std::size_t TotalSize(const Piece (&pieces)[N]) {
  std::size_t total = 0;
  for (const Piece& p : pieces) total += p.size;
  return total;
}

// Writes the concatenation of `pieces` and a NUL into `out`, which holds at
// least TotalSize(pieces) + 1 bytes.
template <std::size_t N>
void Concat(char* out, const Piece (&pieces)[N]) {
  for (const Piece& p : pieces) {
    std::memcpy(out, p.data, p.size);
    out += p.size;
  }
  *out = '\0';
}

// The texts a new channel hands to the host, formatted into one heap block.
class CreationTexts {
 public:
  CreationTexts(const FileChannel& ch, const char* formatProblem) {
    static const char kHex[] = "0123456789ABCDEF";
    const unsigned number = ch.id >> 16;
    idText_[0] = static_cast<char>(ch.id & 0xFF);
    idText_[1] = '.';
    idText_[2] = static_cast<char>((ch.id >> 8) & 0xFF);
    idText_[3] = '/';
    for (int i = 0; i < 4; ++i) idText_[4 + i] = kHex[(number >> (12 - 4 * i)) & 0xF];

    const Piece name{ch.name, strnlen(ch.name, sizeof ch.name)};
    const Piece info[] = {Str("File '"), Str(ch.path), Str("' -> "), {idText_, sizeof idText_}};
    const std::size_t infoSize = TotalSize(info);
    // The log line holds the info text as a text reads, up to its first NUL
    // (an ID character may be one): at most infoSize bytes.
    Piece log[] = {Str("["), name, Str("] created ("), {nullptr, infoSize}, Str(")")};
    const std::size_t logBound = TotalSize(log);
    const Piece rejected[] = {Str("["), name, Str("] ScanFormat '"), Str(ch.scanFormat),
                              Str("' rejected: "), Str(formatProblem ? formatProblem : "")};
    const std::size_t rejectedSize = formatProblem ? TotalSize(rejected) : 0;

    block_ = static_cast<char*>(std::malloc(infoSize + logBound + rejectedSize + 3));
    if (block_ == nullptr) return;
    info_ = block_;
    Concat(info_, info);
    log[3] = Str(info_);
    log_ = info_ + infoSize + 1;
    Concat(log_, log);
    if (formatProblem) {
      rejected_ = log_ + logBound + 1;
      Concat(rejected_, rejected);
    }
  }
  ~CreationTexts() { std::free(block_); }
  CreationTexts(const CreationTexts&) = delete;
  CreationTexts& operator=(const CreationTexts&) = delete;

  bool ok() const { return block_ != nullptr; }
  // "File '<path>' -> <c>.<c>/<hhhh>".
  const char* info() const { return info_; }
  // "[<name>] created (<info>)".
  const char* log() const { return log_; }
  // "[<name>] ScanFormat '<format>' rejected: <reason>", or null.
  const char* rejected() const { return rejected_; }

 private:
  char idText_[8];
  char* block_ = nullptr;
  char* info_ = nullptr;
  char* log_ = nullptr;
  char* rejected_ = nullptr;
};

// Runs the construction sequence on storage whose base the host has not yet
// constructed. Returns false, with the base destroyed again, when the texts
// cannot be allocated.
bool Construct(FileChannel* ch, ConfigHandle cfg) {
  ChannelId id = kDefaultId;
  const char* idText = GetParam(cfg, "ID");
  if (idText != nullptr && idText != AllOnesText()) id = ParseChannelId(idText);

  // The members are set once the host has built its base.
  ChannelConstruct(ch, id, kModuleName, cfg);
  ch->id = id;
  ch->methods = ChannelVtbl{&ChannelSlot0, &ChannelSlot1, &FileChannelDestroy,
                            &FileChannelHandleEvent, &ChannelSlot4};
  ch->vtbl = &ch->methods;

  // Any answer but null selects the first line, the all-ones one included.
  const bool firstLine = GetParam(ch->config, "FirstLine") != nullptr;
  ch->flags |= kConstructionFlags | (firstLine ? FLAG_FIRST_LINE : 0u);

  platform::SignalEvent(ch->event);

  ch->path = ValueParam(ch->config, "File", kDefaultPath);
  ch->scanFormat = ValueParam(ch->config, "ScanFormat", kDefaultScanFormat);
  const char* formatProblem = CheckScanFormat(ch->scanFormat);
  ch->scanFormatAccepted = formatProblem == nullptr;

  const CreationTexts texts(*ch, formatProblem);
  if (!texts.ok()) {
    ChannelDestruct(ch, 0);
    return false;
  }
  SetInfoText(ch, texts.info());
  ch->lastStat.mtime = 0;
  RequestEvents(ch, EVT_POLL);
  WriteLog(texts.log(), 0);
  if (texts.rejected() != nullptr) WriteLog(texts.rejected(), 0);
  return true;
}

void Describe(FileChannel* ch) {
  DeliverMessage(ch, NewMessage(ch, MSG_TEXT, 0, 0, kDescribeText));
  ch->flags &= ~kFlagHost04;
}

void Poll(FileChannel* ch) {
  if (!ch->scanFormatAccepted) return;
  platform::FileStatus status;
  if (!platform::GetFileStatus(ch->path, &status)) return;
  if (status.mtime == ch->lastStat.mtime) return;
  ch->lastStat = status;

  const platform::File file = platform::OpenForReading(ch->path);
  if (file == platform::kNoFile) return;
  LineReader reader;
  const LineReader::Result result = reader.Read(file, (ch->flags & FLAG_FIRST_LINE) != 0);
  platform::CloseFile(file);
  if (result != LineReader::Result::kText) return;

  float value = 0.0f;
  ScanFloat(ch->scanFormat, reader.text(), &value);
  DeliverMessage(ch, NewMessage(ch, MSG_VALUE, 0, 0, static_cast<double>(value), 0, -1.0, -1.0));
}

}  // namespace

Channel* CreateFileChannel(ConfigHandle cfg) {
  const char* type = GetParam(cfg, "Type");
  if (type == nullptr || type == AllOnesText() || std::strcmp(type, kChannelType) != 0) {
    return nullptr;
  }
  void* storage = std::malloc(sizeof(FileChannel));
  if (storage == nullptr) return nullptr;
  FileChannel* ch = new (storage) FileChannel;
  if (!Construct(ch, cfg)) {
    std::free(storage);
    return nullptr;
  }
  return ch;
}

int QEL_CALL FileChannelHandleEvent(Channel* self, std::uint32_t code) {
  FileChannel* ch = static_cast<FileChannel*>(self);
  const std::uint32_t low = code & kEventLowMask;
  if (low == EVT_DESCRIBE) {
    Describe(ch);
    return 1;
  }
  if (low == 0 && (code & EVT_POLL) != 0) Poll(ch);
  return 0;
}

void QEL_CALL FileChannelDestroy(Channel* self, int) {
  ChannelDestruct(self, 0);
  std::free(self);
}

}  // namespace qel
