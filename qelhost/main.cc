// qelhost: runs channels of a module in the stand-in host.
//
//   qelhost [--module PATH] [--polls N] [--interval MS] [--describe] CONFIG
//
// CONFIG holds one section per channel, "[name]", followed by "Key = value"
// lines (lines starting with '#' or ';' are comments). Each section is
// offered to the module's _AddChannel; the channels built are then polled N
// times, MS milliseconds apart, and everything they hand the host is
// printed as it happens.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qelhost/stand_in.h"

namespace {

struct Section {
  std::string name;
  std::unique_ptr<qelhost::Config> config = std::make_unique<qelhost::Config>();
};

std::string Trim(const std::string& s) {
  const auto begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return std::string();
  const auto end = s.find_last_not_of(" \t\r\n");
  return s.substr(begin, end - begin + 1);
}

bool ReadConfig(const std::string& path, std::vector<Section>* sections) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "qelhost: cannot open " << path << "\n";
    return false;
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      sections->emplace_back();
      sections->back().name = Trim(line.substr(1, line.size() - 2));
      sections->back().config->Set("Name", sections->back().name);
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos || sections->empty()) {
      std::cerr << path << ":" << number << ": expected [name] or Key = value\n";
      return false;
    }
    sections->back().config->Set(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
  }
  return true;
}

std::string NameOf(const qel::Channel* channel) {
  return channel == nullptr ? std::string("?") : std::string(channel->name);
}

void Print(const qelhost::Call& call) {
  using qelhost::Op;
  switch (call.op) {
    case Op::kSetInfoText:
      std::printf("info   %s: %s\n", NameOf(call.channel).c_str(), call.text.c_str());
      break;
    case Op::kWriteLog:
      std::printf("log    %s\n", call.text.c_str());
      break;
    case Op::kDeliverMessage:
      if (call.message == nullptr) {
        std::printf("message %s: (null)\n", NameOf(call.channel).c_str());
      } else if (call.message->kind == qel::MSG_VALUE) {
        std::printf("value  %s: %.9g\n", NameOf(call.channel).c_str(), call.message->value);
      } else if (call.message->kind == qel::MSG_TEXT) {
        std::printf("text   %s: %s\n", NameOf(call.channel).c_str(), call.message->text.c_str());
      } else {
        std::printf("message %s: kind %d\n", NameOf(call.channel).c_str(), call.message->kind);
      }
      break;
    default:
      return;
  }
  std::fflush(stdout);
}

int Usage() {
  std::cerr << "usage: qelhost [--module PATH] [--polls N] [--interval MS] [--describe] CONFIG\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string modulePath = qelhost::DefaultModulePath();
  std::string configPath;
  long polls = 0;
  long intervalMs = 500;
  bool describe = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--module" && hasValue) {
      modulePath = argv[++i];
    } else if (arg == "--polls" && hasValue) {
      polls = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--interval" && hasValue) {
      intervalMs = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--describe") {
      describe = true;
    } else if (!arg.empty() && arg[0] != '-' && configPath.empty()) {
      configPath = arg;
    } else {
      return Usage();
    }
  }
  if (configPath.empty()) return Usage();

  std::vector<Section> sections;
  if (!ReadConfig(configPath, &sections)) return 1;

  qelhost::Module module(modulePath);
  if (!module.ok()) {
    std::cerr << "qelhost: " << module.error() << "\n";
    return 1;
  }
  std::printf("module %s, version %08X\n", modulePath.c_str(), module.Version());
  qelhost::SetCallObserver(Print);

  std::vector<qel::Channel*> channels;
  for (Section& section : sections) {
    qel::Channel* channel = module.AddChannel(*section.config);
    if (channel == nullptr) {
      std::printf("refused %s\n", section.name.c_str());
    } else {
      channels.push_back(channel);
    }
  }
  if (describe) {
    for (qel::Channel* channel : channels) qelhost::SendEvent(channel, qel::EVT_DESCRIBE);
  }
  for (long i = 0; i < polls; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
    for (qel::Channel* channel : channels) qelhost::SendEvent(channel, qel::EVT_POLL);
  }
  for (qel::Channel* channel : channels) qelhost::DestroyChannel(channel);
  qelhost::SetCallObserver(nullptr);
  return 0;
}
