// The host service controller: one interface over the host's init system
// (systemd through D-Bus or systemctl, upstart through service/initctl) and
// the way it is reached, and the selection of the kind that works here.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/errors.h"
#include "common/hexec.h"

namespace qv::service {

// The kind of controller.
using Type = std::string;
inline const char kTypeDbus[] = "dbus";      // systemd over the system bus
inline const char kTypeDbusP[] = "dbusp";    // systemd over its private socket
inline const char kTypeNsSysd[] = "nssysd";  // systemctl run on the host
inline const char kTypeNsUps[] = "nsups";    // upstart's service/initctl run on the host

// Fixed errors, made once; compare by identity (== or Is).
const Error& ErrUnsupportedMethod();  // "Unsupported method"
const Error& ErrServiceNotRunning();  // "Service not running"
const Error& ErrTimeout();            // "Timeout"

// Runs a command on the host; the controllers' narrow view of the host
// executor (qv::HostExec is one).
using HostRunner = qv::HostRunner;

class Controller {
 public:
  virtual ~Controller() = default;

  // Releases the controller's connection, if it has one.
  virtual Error Close() = 0;
  // The service no longer starts at boot.
  virtual Error Disable() = 0;
  // The service starts at boot.
  virtual Error Enable() = 0;
  // The service's main process id in decimal; empty text and no error when
  // the init system's answer holds none.
  virtual Result<std::string> GetPID() = 0;
  virtual std::string GetServiceName() const = 0;
  virtual Type GetType() const = 0;
  // Path of the service's definition file; empty when none is known.
  virtual std::string GetUnitFileName() const = 0;
  virtual Result<bool> IsActive() = 0;
  // Whether the init system knows the service (systemd: loaded or masked).
  virtual Result<bool> IsInstalled() = 0;
  virtual Result<bool> IsMasked() = 0;
  virtual Error Mask() = 0;
  // Makes the init system read its definitions again.
  virtual Error Reload() = 0;
  virtual Error Restart() = 0;
  virtual void SetServiceName(const std::string& name) = 0;
  virtual Error Start() = 0;
  // A status text for people; the text may come with an error too.
  virtual Result<std::string> Status() = 0;
  // A service that the init system does not know counts as stopped.
  virtual Error Stop() = 0;
  virtual Error Unmask() = 0;
  // Returns when the caller may stop or restart the service: in general
  // after the service has been active for at least the period.
  virtual void WaitBeforeStop(std::chrono::nanoseconds period) = 0;
  // A short description for logs ("NsEnter{type:...,svc:...,id:0x...}").
  virtual std::string String() const = 0;
};

// The hook through which the default host runner runs its commands; empty:
// the run is simply called. Start-up gives the reaper's RunProtected.
using ProtectRunFunc = std::function<Error(const std::function<Error()>& run)>;

// The clock of the controllers' waits. Tests give one whose sleeps take no
// time; an empty member is the real clock or sleep.
struct Clock {
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::function<std::chrono::system_clock::time_point()> now;
  // The kernel's monotonic clock (CLOCK_MONOTONIC), which systemd's
  // "...Monotonic" times count on; the host and the monitor share it.
  std::function<std::chrono::steady_clock::time_point()> monotonicNow;

  void Sleep(std::chrono::nanoseconds d) const;
  std::chrono::system_clock::time_point Now() const;
  std::chrono::steady_clock::time_point MonotonicNow() const;
};

class UpstartJobs;  // service/nsenter.h

// What a controller is given besides its service, kind and runner.
struct ControllerOptions {
  // The system bus of the "dbus" kind: the monitor's DBUS_SYSTEM_BUS_ADDRESS;
  // empty: the default system bus.
  std::string busAddress;
  Clock clock;
  ProtectRunFunc protectRun;
  // The upstart jobs the monitor writes itself, shared by the controllers
  // built with these options; none: no job of its own.
  std::shared_ptr<UpstartJobs> upstartJobs;
};

}  // namespace qv::service
