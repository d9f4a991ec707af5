// The real-time machine: the virtual PC on the wall clock, written once over the ends of a back end
// (ends.h): Linux (platform/linux) or Windows (platform/win), or a test's fakes on a virtual clock.
//
// One thread. Events are served in turns: a turn is one wait on the ends for the next deadline (the
// next tick, character or key), then, in this order, the requests from outside (a break runs as an
// interrupt; an end ends the run), the ticks, the keys, the line (through the schedule's pacer) and
// the plan of the next turn. A turn serves everything due by its clock, so what falls due at one
// instant is served before the main line's wait returns, as on the simulated machine. The board
// delivers interrupts only at the main line's waits, so a handler comes between two steps of the
// main line only where it waits, as on the PC's one processor: in wait_for_interrupt, and after
// console output while standard output is backed up.
//
// The UART answers at the port the program selected when it asked whether the port may be used
// (COM 2 until then); the device is opened at the program's first touch of that port. A device that
// cannot be opened gets one line on standard error and the UART works on with nothing on the line;
// one that fails during the run is told once, and the run goes on as the program decides.
//
// Every way out (exit_with_code, the destructor, an end requested from outside, a break with no
// callback) finishes the line within a bounded time, restores the console and releases the device;
// only a normal end waits for a slow reader of standard output, and a request to end still ends
// that wait. After a stop, the time stopped does not count as ticks. A hang-up of the terminal ends
// the run before the port is taken over and is the break key from then on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/file_table.h"
#include "platform/machine.h"
#include "platform/pc/pc.h"
#include "platform/realtime/ends.h"
#include "platform/realtime/modem_identity_text.h"
#include "platform/realtime/run_observer.h"
#include "platform/schedule/line_pacer.h"
#include "platform/schedule/schedule.h"
#include "platform/trace/wire_trace.h"

namespace realtime {

class RealtimeMachine : public platform::Machine {
 public:
  struct Options {
    // The program carries our generated image: it may go only where the device can lead only to a
    // simulator, unless the user says it leads to one (MFW_DEMO_IMAGE=1).
    bool generated_image = true;
    bool demo_image_allowed = false;
    std::string trace;                       // a file for the line's trace; empty: none
    std::vector<std::string> trace_heading;  // the trace's first lines: program, firmware, command line
    // The final report's text for an exit code, for the trace's last line.
    std::function<std::string(uint8_t code)> outcome_text;
    // What the firmware is for, to tell a refused modem what it should have reported.
    AcceptedIdentity accepted;
    // Who keeps an account of the run beside the trace (the record, progress lines); none: null.
    // Outlives the machine.
    RunObserver* observer = nullptr;
    // How late a wake-up may come beyond its batch before the lost time is given up rather than
    // made up by a burst (the back end's clock and scheduler decide).
    Nanoseconds late_limit = 3000000;
  };

  RealtimeMachine(Ends ends, Options options);
  ~RealtimeMachine() override;
  RealtimeMachine(const RealtimeMachine&) = delete;
  RealtimeMachine& operator=(const RealtimeMachine&) = delete;

  // Finishes the line, writes out standard output, restores the console, releases the device and
  // closes the program's files. Idempotent; the destructor calls it.
  void shutdown();

  // For tests and measurements.
  uint64_t ticks() const { return tick_count_; }
  uint64_t interrupts_served() const { return pc_.served.load(); }
  bool line_open() const { return ends_.line.facts().open; }
  uint8_t break_checking() const { return break_checking_; }
  // The scheduling the run got, in a few words.
  std::string scheduling() const { return ends_.clock.scheduling(); }

  // platform::Machine
  platform::Console& console() override { return ends_.screen; }
  void console_written() override;
  void key_awaited() override;
  void mark_phase(const char* name) override;
  void modem_identity(const ModemIdentity& identity) override;
  bool serial_device_gone() override { return pacer_.end_gone(); }
  bool input_closed() override;
  void set_break_checking(uint8_t on) override { break_checking_ = on; }
  void install_break_callback(BreakCallback callback) override { break_callback_ = callback; }
  [[noreturn]] void exit_with_code(uint8_t code) override;
  bool port_may_be_used(uint16_t base_address, uint8_t irq) override;
  void error_line(const char* text) override;
  FileHandle file_open(const char* name) override;
  int file_read_byte(FileHandle file) override;
  void file_close(FileHandle file) override;
  uint8_t port_in(uint16_t port) override;
  void port_out(uint16_t port, uint8_t value) override;
  void interrupts_off() override { pc_.cli(); }
  void interrupts_on() override;
  CpuFlags save_flags_interrupts_off() override { return pc_.pushf_cli(); }
  void restore_flags(CpuFlags flags) override;
  void wait_for_interrupt() override;
  pc::Pc& pc() override { return pc_; }

 private:
  // The device as the pacer's line end: the faults are told here, once, for every back end.
  class Line final : public schedule::LineEnd {
   public:
    explicit Line(RealtimeMachine& machine) : m_(machine) {}
    void frame_changed() override { m_.set_line_rate(); }
    bool is_open() const override;
    long write(const uint8_t* bytes, size_t count) override;
    long read(uint8_t* bytes, size_t count) override;
    int held() override;

   private:
    RealtimeMachine& m_;
  };

  // The back end's files as the file table's source.
  class Files final : public platform::FileSource {
   public:
    explicit Files(FileEnd& files) : files_(files) {}
    intptr_t open(const char* name) override { return files_.file_open(name); }
    long read(intptr_t file, uint8_t* bytes, size_t count) override {
      return files_.file_read(file, bytes, count);
    }
    void close(intptr_t file) override { files_.file_close(file); }

   private:
    FileEnd& files_;
  };

  void tell(const std::string& line);
  void tell_problem(const LineReason& reason, uint16_t base_address);
  void start_trace();
  void run_ended(int code, const std::string& message, const std::string& signal, bool in_a_hurry);
  std::string outcome_text(uint8_t code) const {
    return options_.outcome_text ? options_.outcome_text(code) : "";
  }
  void tell_device_fault(LineFault fault, const char* direction, const std::string& reason);
  void set_line_rate();
  void map_uart_if_selected(uint16_t port);
  void before_access(uint16_t port);
  void after_main_line_change();
  void update_keys_inert();

  void serve_turn();
  void take_requests(Nanoseconds* now);
  void hang_up_taken_as_break(const Request& request);
  void run_breaks();
  void read_keys();
  void plan_next_turn(Nanoseconds now);
  void wait_on_main_line();

  void finish_line();
  void drain_console();
  void release_everything(bool in_a_hurry);
  [[noreturn]] void end_on_request(const Request& request);
  [[noreturn]] void end_here(uint8_t code);

  Ends ends_;
  Options options_;
  RunObserver no_observer_;
  RunObserver& observer_;
  pc::Pc pc_{pc::Delivery::at_waits};
  Line line_{*this};
  schedule::LinePacer pacer_;
  schedule::Ticks ticks_;
  schedule::KeyFeed keys_;
  wire::WireTrace trace_;

  // The port the program selected, recorded when it asked whether the port may be used.
  uint16_t selected_base_ = COM2_BASE;
  uint8_t selected_irq_ = COM2_IRQ;
  bool uart_mapped_ = false;
  LineReason problem_told_;  // the last reason told for the device
  bool fault_told_ = false;  // its failure during the run has been told

  // A turn is being served: handlers and the break callback run inside one, and only there.
  bool in_turn_ = false;
  bool replan_ = false;  // the main line made something due sooner than planned
  Nanoseconds deadline_ = NEVER;
  Want want_;
  uint64_t tick_count_ = 0;

  bool input_ended_ = false;
  bool keys_inert_ = false;
  BreakCallback break_callback_ = nullptr;
  int breaks_pending_ = 0;  // breaks taken from the ends and not yet served
  Request break_request_;   // the last of them, to end as when nobody catches it
  bool hang_up_told_ = false;
  uint8_t break_checking_ = 0;  // DOS starts with BREAK OFF

  Files file_source_{ends_.files};
  platform::FileTable files_{file_source_};  // main line only
  bool shut_down_ = false;
};

}  // namespace realtime
