// kvt-fake-tunnel: a scripted stand-in for kvt-tunnel that speaks its stdin/stdout line
// protocol. It takes the same command line; in its --dir it logs each run (argv, environment,
// every input line) to "fake.log" and follows "script.<run>" (runs count from 1), else
// "script", else waits for the end of its input and exits 0. A second copy running at once on
// the same folder writes "overlap" to the log.
//
// Script lines, one command each:
//   say <text>     the text and a line feed on standard output (a report line)
//   print <text>   the text alone, no line feed
//   wait <word>    read input lines until one is <word>; the end of input exits 0
//   eof            read input lines until the input ends
//   sleep <ms>     sleep
//   close-stdout   close standard output (the engine sees its end; the program lives on)
//   exit <n>       exit with status n
//   signal <n>     die by signal n
//   daemon         start a child that sleeps a minute (standing for tailscaled), logged as
//                  "daemon <pid>"
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string dir;
int log_fd = -1;

void log_line(const std::string& line) {
  std::string l = line + "\n";
  if (log_fd >= 0) (void)!::write(log_fd, l.data(), l.size());
}

std::string input;  // bytes read and not yet a whole line
bool input_ended = false;

// The next input line; false at the end of input.
bool next_line(std::string& line) {
  for (;;) {
    if (size_t nl = input.find('\n'); nl != std::string::npos) {
      line = input.substr(0, nl);
      input.erase(0, nl + 1);
      log_line("stdin " + line);
      return true;
    }
    if (input_ended) return false;
    char buf[4096];
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      input_ended = true;
      log_line("stdin-eof");
      continue;
    }
    input.append(buf, static_cast<size_t>(n));
  }
}

int run_number() {
  std::string path = dir + "/fake.runs";
  int n = 0;
  {
    std::ifstream in(path);
    in >> n;
  }
  ++n;
  std::ofstream(path, std::ios::trunc) << n << "\n";
  return n;
}

std::vector<std::string> script_lines(int run) {
  for (const std::string& name : {dir + "/script." + std::to_string(run), dir + "/script"}) {
    std::ifstream in(name);
    if (!in) continue;
    std::vector<std::string> lines;
    std::string l;
    while (std::getline(in, l))
      if (!l.empty()) lines.push_back(l);
    return lines;
  }
  return {"eof", "exit 0"};
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
  if (dir.empty()) return 2;
  ::mkdir(dir.c_str(), 0700);
  log_fd = ::open((dir + "/fake.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int lock = ::open((dir + "/fake.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  bool alone = lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0;
  int run = run_number();
  log_line("run " + std::to_string(run) + " pid " + std::to_string(::getpid()));
  if (!alone) log_line("overlap");
  for (int i = 1; i < argc; ++i) log_line("arg " + std::string(argv[i]));
  for (char** e = environ; *e; ++e) log_line("env " + std::string(*e));

  for (const std::string& cmd : script_lines(run)) {
    std::string word = cmd.substr(0, cmd.find(' '));
    std::string rest = cmd.size() > word.size() ? cmd.substr(word.size() + 1) : "";
    if (word == "say" || word == "print") {
      std::string l = word == "say" ? rest + "\n" : rest;
      (void)!::write(1, l.data(), l.size());
    } else if (word == "wait") {
      std::string line;
      for (;;) {
        if (!next_line(line)) {
          log_line("exit 0");
          return 0;
        }
        if (line == rest) break;
      }
    } else if (word == "eof") {
      std::string line;
      while (next_line(line)) {
      }
    } else if (word == "daemon") {
      pid_t child = ::fork();
      if (child == 0) {
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      log_line("daemon " + std::to_string(child));
    } else if (word == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(rest.c_str())));
    } else if (word == "close-stdout") {
      ::close(1);
      log_line("closed stdout");
    } else if (word == "exit") {
      log_line("exit " + rest);
      return std::atoi(rest.c_str());
    } else if (word == "signal") {
      int sig = std::atoi(rest.c_str());
      ::signal(sig, SIG_DFL);
      log_line("signal " + rest);
      ::raise(sig);
    }
  }
  log_line("exit 0");
  return 0;
}
