// The host's channel interface as a module sees it: the shared types and
// codes, the layout of the host's Channel base, its virtual table, and the
// operations the host exports by ordinal.
//
// The host is built by another compiler, so nothing here depends on this
// compiler's C++ ABI: Channel is a plain struct with fixed byte offsets, the
// virtual table is an explicit struct of function pointers, and every
// function that crosses the boundary uses QEL_CALL with the channel as an
// explicit first argument.
#ifndef QEL_HOST_QEL_HOST_H_
#define QEL_HOST_QEL_HOST_H_

#include <cstddef>
#include <cstdint>

// Calling convention of every function that crosses the boundary.
#if defined(_WIN32)
#define QEL_CALL __cdecl
#else
#define QEL_CALL
#endif

// Host operations are imported from QEL.EXE on Win32 and resolved against the
// loading executable's symbols natively; the host itself defines them with
// QEL_BUILDING_HOST.
#if defined(_WIN32) && !defined(QEL_BUILDING_HOST)
#define QEL_HOST_API extern "C" __declspec(dllimport)
#elif defined(_WIN32)
#define QEL_HOST_API extern "C"
#else
#define QEL_HOST_API extern "C" __attribute__((visibility("default")))
#endif

namespace qel {

// Opaque host handle of one channel's configuration.
using ConfigHandle = void*;
// Win32 event handle (HANDLE); the native host uses its own event object.
using EventHandle = void*;
// Packed identifier: bits 0-7 first character, 8-15 second, 16-31 a number.
using ChannelId = std::uint32_t;

// GetParam answers an absent key with null or, for some keys, with this.
inline const char* AllOnesText() {
  return reinterpret_cast<const char*>(~std::uintptr_t{0});
}

// Event codes.
constexpr std::uint32_t EVT_DESCRIBE = 0xFFFEu;      // low 16 bits
constexpr std::uint32_t EVT_POLL = 0x80000000u;      // bit 31, low 16 bits 0
constexpr std::uint32_t kEventLowMask = 0xFFFFu;

// Message kinds for NewMessage.
constexpr int MSG_VALUE = 1;
constexpr int MSG_TEXT = 6;

// Bits of Channel::flags. 0x04, 0x08 and 0x10 belong to the host; the
// module sets them at construction and clears kFlagHost04 on describe.
constexpr std::uint32_t kFlagHost04 = 0x04u;
constexpr std::uint32_t kFlagHost08 = 0x08u;
constexpr std::uint32_t kFlagHost10 = 0x10u;
constexpr std::uint32_t FLAG_FIRST_LINE = 0x10000000u;

struct Channel;

// The base's virtual table, in slot order. Slots 0, 1 and 4 are the host's
// (exports kOrdSlot0, kOrdSlot1, kOrdSlot4); a module overrides 2 and 3.
struct ChannelVtbl {
  int(QEL_CALL* slot0)(Channel* self);
  int(QEL_CALL* slot1)(Channel* self);
  // Destroys the channel: runs the base destructor, then frees the storage.
  // The host passes a nonzero `flags`.
  void(QEL_CALL* destroy)(Channel* self, int flags);
  int(QEL_CALL* handleEvent)(Channel* self, std::uint32_t code);
  int(QEL_CALL* slot4)(Channel* self);
};
constexpr int kVtblSlots = 5;

// Byte offsets of the fields of the host's Channel that a module touches.
constexpr std::size_t kOffsetVtbl = 0;
constexpr std::size_t kOffsetName = 204;
constexpr std::size_t kOffsetFlags = 276;
constexpr std::size_t kOffsetEvent = 296;
constexpr std::size_t kOffsetConfig = 320;
// `name` holds at most kNameMax characters and a NUL.
constexpr std::size_t kNameMax = 71;

// The host's Channel base. The reserved bytes belong to the host.
struct Channel {
  const ChannelVtbl* vtbl;
  unsigned char hostReserved0[kOffsetName - sizeof(const ChannelVtbl*)];
  char name[kNameMax + 1];
  std::uint32_t flags;
  unsigned char hostReserved1[kOffsetEvent - kOffsetFlags - sizeof(std::uint32_t)];
  EventHandle event;
  unsigned char hostReserved2[kOffsetConfig - kOffsetEvent - sizeof(EventHandle)];
  ConfigHandle config;
};

// Size of the host's Channel base; a derived channel's members follow it.
constexpr std::size_t kChannelBaseSize = kOffsetConfig + sizeof(ConfigHandle);

static_assert(offsetof(Channel, vtbl) == kOffsetVtbl, "vtbl offset");
static_assert(offsetof(Channel, name) == kOffsetName, "name offset");
static_assert(offsetof(Channel, flags) == kOffsetFlags, "flags offset");
static_assert(offsetof(Channel, event) == kOffsetEvent, "event offset");
static_assert(offsetof(Channel, config) == kOffsetConfig, "config offset");
static_assert(sizeof(Channel) == kChannelBaseSize, "base size");
static_assert(sizeof(ChannelVtbl) == kVtblSlots * sizeof(void*), "vtbl slots");

// Ordinals under which QEL.EXE exports its operations. host/qel_exe.def
// lists the same numbers; tests check both against the built DLL.
constexpr int kOrdNewMessage = 10;
constexpr int kOrdDeliverMessage = 12;
constexpr int kOrdChannelConstruct = 23;
constexpr int kOrdChannelDestruct = 24;
constexpr int kOrdSetInfoText = 29;
constexpr int kOrdSlot1 = 30;
constexpr int kOrdSlot4 = 31;
constexpr int kOrdRequestEvents = 33;
constexpr int kOrdSlot0 = 39;
constexpr int kOrdParseChannelId = 44;
constexpr int kOrdGetParam = 49;
constexpr int kOrdWriteLog = 51;

}  // namespace qel

// The host's operations. Texts passed in are copied by the host during the
// call; texts returned belong to the host. None lets an exception out: the
// module is built without them.

// Returns the text of `key` in `cfg`: a NUL-terminated text, null, or
// AllOnesText(). A returned text stays valid while the channel lives.
QEL_HOST_API const char* QEL_CALL GetParam(qel::ConfigHandle cfg, const char* key) noexcept;
// Returns the identifier that `text` names.
QEL_HOST_API qel::ChannelId QEL_CALL ParseChannelId(const char* text) noexcept;
// The Channel constructor: fills name, flags, event and config of `self`,
// whose storage the caller owns.
QEL_HOST_API void QEL_CALL ChannelConstruct(qel::Channel* self, qel::ChannelId id,
                                            const char* module, qel::ConfigHandle cfg) noexcept;
// The Channel destructor: releases the base's resources; `flags` is 0 when
// the caller frees the storage itself.
QEL_HOST_API void QEL_CALL ChannelDestruct(qel::Channel* self, int flags) noexcept;
QEL_HOST_API void QEL_CALL SetInfoText(qel::Channel* self, const char* text) noexcept;
QEL_HOST_API void QEL_CALL RequestEvents(qel::Channel* self, std::uint32_t mask) noexcept;
// Makes a message of `kind`. The variadic part is one const char* for
// MSG_TEXT and (double, int, double, double) for MSG_VALUE. The result is
// opaque and goes to DeliverMessage.
QEL_HOST_API void* QEL_CALL NewMessage(qel::Channel* self, int kind, int a, int b, ...) noexcept;
// Hands `message` to the host, which owns it from then on.
QEL_HOST_API void QEL_CALL DeliverMessage(qel::Channel* self, void* message) noexcept;
QEL_HOST_API void QEL_CALL WriteLog(const char* text, int level) noexcept;
// The base's own virtual functions for slots 0, 1 and 4.
QEL_HOST_API int QEL_CALL ChannelSlot0(qel::Channel* self) noexcept;
QEL_HOST_API int QEL_CALL ChannelSlot1(qel::Channel* self) noexcept;
QEL_HOST_API int QEL_CALL ChannelSlot4(qel::Channel* self) noexcept;

#if !defined(_WIN32)
// The native host has no Win32 events; it exports this stand-in for the
// module to signal a channel's `event`. Returns nonzero on success.
QEL_HOST_API int QEL_CALL SetEvent(qel::EventHandle event) noexcept;
#endif

#endif  // QEL_HOST_QEL_HOST_H_
