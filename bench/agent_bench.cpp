// The agent's round trip, in process: what moltenbox-cli asks of a running
// agent for every verb while it holds the password (one connection, the
// request, the password back), and the look at res that goes with it.
//
// The agent is this binary run again, as moltenbox-cli runs itself, in a
// folder made here for the run: never the user's own agent. It is told to
// forget everything, and so ends, when the benchmarks are done.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "agent/client.hpp"
#include "agent/identity.hpp"
#include "agent/server.hpp"

namespace moltenbox {
namespace {

void BM_AgentPassword(benchmark::State& state) {
  const std::optional<ResIdentity> res = current_res_identity();
  if (!res) {
    state.SkipWithError("no res to ask for");
    return;
  }
  for (auto _ : state) {
    std::optional<Secret> password = agent_password(*res);
    if (!password) {
      state.SkipWithError("the agent gave no password");
      return;
    }
    benchmark::DoNotOptimize(password->data());
  }
}
BENCHMARK(BM_AgentPassword)->Unit(benchmark::kMicrosecond);

// The look at res and its account files that each request is keyed by.
void BM_ResIdentity(benchmark::State& state) {
  for (auto _ : state) {
    std::optional<ResIdentity> res = current_res_identity();
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_ResIdentity)->Unit(benchmark::kMicrosecond);

// A folder of its own for the agent and a res with an account file in it,
// made and left as the working directory; removed again by remove().
struct Scratch {
  std::filesystem::path dir;

  bool make() {
    std::string name = "/tmp/moltenbox-agent-bench.XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) return false;
    dir = name;
    const std::filesystem::path run = dir / "run";
    const std::filesystem::path res = dir / "res";
    if (::mkdir(run.c_str(), 0700) != 0 || ::mkdir(res.c_str(), 0700) != 0) return false;
    // The agent keys its entry by the account file as it is, not its bytes.
    const int fd = ::open((res / "auth.dat").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1) == 0 && ::chdir(dir.c_str()) == 0;
  }

  void remove() const {
    // The agent removes its socket as it ends.
    const std::filesystem::path socket = dir / "run" / "moltenbox" / "socket";
    for (int i = 0; i < 100 && std::filesystem::exists(socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

}  // namespace
}  // namespace moltenbox

int main(int argc, char** argv) {
  // agent_store starts the agent as this binary, as moltenbox-cli does.
  if (moltenbox::is_agent_invocation(argc, argv)) return moltenbox::run_agent(3);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  moltenbox::Scratch scratch;
  if (!scratch.make()) {
    std::perror("agent_bench: cannot make its folder");
    scratch.remove();
    return 1;
  }
  const std::optional<moltenbox::ResIdentity> res = moltenbox::current_res_identity();
  const moltenbox::AgentStored stored =
      res ? moltenbox::agent_store(*res, moltenbox::Secret("correct horse battery"), 600)
          : moltenbox::AgentStored{false, "no res"};
  int status = 0;
  if (stored.ok) {
    benchmark::RunSpecifiedBenchmarks();
  } else {
    static_cast<void>(std::fprintf(stderr, "agent_bench: the agent did not take the password: %s\n",
                                   stored.problem.c_str()));
    status = 1;
  }
  static_cast<void>(moltenbox::agent_forget_all());
  benchmark::Shutdown();
  scratch.remove();
  return status;
}
