// Lines through the application logger (session writer over rotating files) against the same
// lines written with fwrite to one file.

#include "ratioReporter.h"

#include <support/tempDir.h>

#include <common/sessionLogger.h>

#include <basalt/application.h>
#include <basalt/config.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

using Basalt::Ref;

// Each iteration writes 1,000,000 lines of 100 characters, about 100 MB of message text.
constexpr int Lines = 1'000'000;
constexpr size_t LineLength = 100;

const std::string& Message()
{
   static const std::string message(LineLength, 'm');
   return message;
}

void CreateAppLogger(const std::string& directory, Ref<Basalt::Service::Logger>& logger)
{
   Ref<Basalt::Service::Config> config(new Basalt::Service::Config(directory + "/config.xml"));
   Ref<Basalt::Service::Config::View> view;
   config->GetView(view);
   view->SetBool("outputToConsole", false);
   // Roughly 100 MB against a 10 MiB limit crosses it several times, so file rotation is part of
   // the timed cost.
   view->SetLong("maxFileSize", 10 * 1024 * 1024);
   Dr::CreateSessionLogger(view.Get(), directory, Basalt::Service::GetApp()->GetLogManager(), logger);
}

void BM_SessionLogger(benchmark::State& state)
{
   for (auto _ : state) {
      // The directory and the logger are created inside the timed loop, so setup is counted on
      // both sides of the ratio.
      TestSupport::TempDir directory;
      Ref<Basalt::Service::Logger> logger;
      CreateAppLogger(directory.Path(), logger);
      for (int i = 0; i < Lines; ++i) {
         Basalt::Service::LogInternal(logger.Get(), 5, "%1", Message());
      }
      // The reset has to come before the TempDir leaves scope, so the files are closed before
      // their directory is removed.
      logger.Reset(); // flushes and closes the files
   }
   state.SetItemsProcessed(state.iterations() * Lines);
}

void BM_Fwrite(benchmark::State& state)
{
   const std::string line = Message() + "\n";
   for (auto _ : state) {
      TestSupport::TempDir directory;
      FILE* file = std::fopen((directory.Path() + "/plain.log").c_str(), "w");
      for (int i = 0; i < Lines; ++i) {
         std::fwrite(line.data(), 1, line.size(), file);
      }
      // The close is inside the timed loop, so the final flush is counted, matching the logger's
      // reset.
      std::fclose(file);
   }
   state.SetItemsProcessed(state.iterations() * Lines);
}

BENCHMARK(BM_SessionLogger)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Fwrite)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

int main(int argc, char** argv)
{
   return Bench::RunWithRatios(argc, argv, {{"logging", "BM_SessionLogger", "BM_Fwrite"}});
}
