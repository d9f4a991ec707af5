// Whole runs of mfw.exe on the Windows machine whose COM port fails in the loader's transfer
// (mfw_failing_com: a copy of mfw.exe over the fake port of fake_com.h, the simulated modem behind
// it): the failure is told once, the line is held from then on (no write after the failed one), and
// the run ends as one whose modem stopped answering, 13. By then the run has raised its priority
// class, unless MFW_REALTIME=0 said not to.
// Each run is a child process, as the program ends its process; the runs go side by side.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr DWORD NO_RESPONSE = 13;

struct Case {
  const char* fault;               // MFW_TEST_COM_FAULT
  const char* told;                // the one line about the device
  const char* realtime = nullptr;  // MFW_REALTIME; null: unset
  const char* priority = "priority class at the fault: high\n";
};

const Case CASES[] = {
    {"write_refused", "mfw: serial device COM2 write error: Windows error 5\n"},
    {"write_gone", "mfw: serial device COM2 hung up\n"},
    // The write meets its failure first; the read's comes after it, and is not told.
    {"both_fail", "mfw: serial device COM2 write error: Windows error 5\n"},
    // MFW_REALTIME=0 leaves the class as the run was started with.
    {"write_refused", "mfw: serial device COM2 write error: Windows error 5\n", "0",
     "priority class at the fault: not high\n"},
};

std::string beside_this_program(const char* name) {
  char path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string folder(path, n);
  return folder.substr(0, folder.find_last_of("\\/") + 1) + name;
}

struct Child {
  PROCESS_INFORMATION process{};
  std::string error_file;
};

HANDLE inheritable(const char* name, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileA(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// mfw.exe /b=115200 /p on COM2, its standard error into a file of its own.
Child start(const Case& c) {
  Child child;
  char folder[MAX_PATH] = {};
  char file[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, folder);
  GetTempFileNameA(folder, "mfw", 0, file);
  child.error_file = file;
  SetEnvironmentVariableA("MFW_TEST_COM_FAULT", c.fault);
  SetEnvironmentVariableA("MFW_DEVICE", "COM2");
  SetEnvironmentVariableA("MFW_DEMO_IMAGE", "1");
  SetEnvironmentVariableA("MFW_REALTIME", c.realtime);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inheritable("NUL", GENERIC_READ, OPEN_EXISTING);
  startup.hStdOutput = inheritable("NUL", GENERIC_WRITE, OPEN_EXISTING);
  startup.hStdError = inheritable(file, GENERIC_WRITE, CREATE_ALWAYS);
  const std::string program = beside_this_program("mfw_failing_com.exe");
  std::string command = "\"" + program + "\" /b=115200 /p";
  const BOOL started = CreateProcessA(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &child.process);
  EXPECT_TRUE(started) << program << ": error " << GetLastError();
  CloseHandle(startup.hStdInput);
  CloseHandle(startup.hStdOutput);
  CloseHandle(startup.hStdError);
  return child;
}

struct Ended {
  DWORD code = 0;
  std::string error;  // its standard error
};

Ended finish(Child& child) {
  Ended ended;
  if (child.process.hProcess == nullptr) return ended;
  WaitForSingleObject(child.process.hProcess, INFINITE);
  GetExitCodeProcess(child.process.hProcess, &ended.code);
  CloseHandle(child.process.hProcess);
  CloseHandle(child.process.hThread);
  HANDLE file = CreateFileA(child.error_file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) ended.error.append(buffer, got);
  CloseHandle(file);
  DeleteFileA(child.error_file.c_str());
  return ended;
}

int lines_holding(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++count;
  return count;
}

TEST(ComPortFailingInAWholeRun, IsToldOnceHoldsTheLineAndEndsWith13) {
  std::vector<Child> children;
  for (const Case& c : CASES) children.push_back(start(c));
  for (size_t i = 0; i < children.size(); ++i) {
    const Case& c = CASES[i];
    const Ended ended = finish(children[i]);
    SCOPED_TRACE(testing::Message() << c.fault << " MFW_REALTIME=" << (c.realtime ? c.realtime : "unset")
                                    << ", standard error:\n"
                                    << ended.error);
    EXPECT_EQ(ended.code, NO_RESPONSE);
    EXPECT_EQ(lines_holding(ended.error, c.told), 1);
    // The device's choice, then one line about its fault.
    EXPECT_EQ(lines_holding(ended.error, "mfw: serial device COM2 (from MFW_DEVICE)\n"), 1);
    EXPECT_EQ(lines_holding(ended.error, "mfw: serial device "), 2) << "one line about the fault";
    EXPECT_EQ(lines_holding(ended.error, "fake COM port: "), 0);
    EXPECT_EQ(lines_holding(ended.error, c.priority), 1);
  }
}

}  // namespace
