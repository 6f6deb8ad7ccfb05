#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "keel/core/dto/ids.hpp"
#include "keel/core/enum_text.hpp"

namespace keel::core {

/// The kind of background job a job event reports.
enum class JobEventKind { Probe, Thumb, Remux, Audio };
/// The state of that job.
enum class JobEventState { Queued, Running, Done, Failed };

template <>
struct EnumTexts<JobEventKind> {
  static constexpr EnumTable<JobEventKind, 4> table{"JobEventKind",
                                                    {"probe", "thumb", "remux", "audio"}};
};
template <>
struct EnumTexts<JobEventState> {
  static constexpr EnumTable<JobEventState, 4> table{"JobEventState",
                                                     {"queued", "running", "done", "failed"}};
};

/// Wire texts: "probe", "thumb", "remux", "audio".
std::string_view job_event_kind_text(JobEventKind kind) noexcept;
/// Wire texts: "queued", "running", "done", "failed".
std::string_view job_event_state_text(JobEventState state) noexcept;

/// The state and progress of one background job of one part.
struct JobEvent {
  dto::ItemId item_id;
  dto::PartId part_id;
  JobEventKind kind;
  JobEventState state;
  /// As the job's producer reports it (normally 0 to 1; not necessarily finite).
  float progress = 0.0F;

  friend bool operator==(const JobEvent&, const JobEvent&) = default;
};

/// The state of the server as the window shows it.
struct ServerState {
  enum class Kind { Stopped, Starting, Running, Stopping, Failed };
  Kind kind = Kind::Stopped;
  /// The failure's text; empty unless `kind` is Failed.
  std::string failure;

  static ServerState failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  friend bool operator==(const ServerState&, const ServerState&) = default;
};

/// A value of the event bus. The alternatives keep this order; it is the variant index.
struct BusEvent {
  /// 0: the library snapshot with this revision is now current.
  struct Library {
    std::uint64_t revision = 0;
    friend bool operator==(const Library&, const Library&) = default;
  };
  /// 1: a job's state and progress.
  using Job = JobEvent;
  /// 2: a client opened its first connection.
  struct ClientConnected {
    boost::asio::ip::address address;
    friend bool operator==(const ClientConnected&, const ClientConnected&) = default;
  };
  /// 3: a client's last connection closed.
  struct ClientGone {
    boost::asio::ip::address address;
    friend bool operator==(const ClientGone&, const ClientGone&) = default;
  };
  /// 4: the server's state changed (read by the window).
  struct ServerStateChanged {
    ServerState state;
    friend bool operator==(const ServerStateChanged&, const ServerStateChanged&) = default;
  };
  /// 5: a settings change completed; the new record is current.
  struct SettingsChanged {
    friend bool operator==(const SettingsChanged&, const SettingsChanged&) = default;
  };
  /// 6: a sentence for the window's notices.
  struct Notice {
    std::string text;
    friend bool operator==(const Notice&, const Notice&) = default;
  };
  /// 7: the server is going away; event streams say bye and end.
  struct Bye {
    friend bool operator==(const Bye&, const Bye&) = default;
  };

  using Value = std::variant<Library, Job, ClientConnected, ClientGone, ServerStateChanged,
                             SettingsChanged, Notice, Bye>;

  Value value;

  BusEvent() = default;
  /// Any alternative converts: `sink.emit(BusEvent::Library{7})`.
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, BusEvent> && std::is_constructible_v<Value, T&&>)
      BusEvent(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

  std::size_t index() const noexcept { return value.index(); }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }

  friend bool operator==(const BusEvent&, const BusEvent&) = default;
};

}  // namespace keel::core
