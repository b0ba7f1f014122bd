// Reading the command line, and the runs that it asks for.
#include "command_line.h"

#include <getopt.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "console.h"
#include "elevxfer.h"

namespace {

const char kUsage[] =
    "Usage: topoconv [OPTIONS] INPUT OUTPUT\n"
    "       topoconv\n"
    "Converts INPUT, an elevation model in MicroDEM's DEM format, into OUTPUT,\n"
    "a flat raster of unsigned 16-bit little-endian samples, northern row\n"
    "first, without asking anything. INPUT may be - for standard input and\n"
    "OUTPUT - for standard output (not a terminal). An existing OUTPUT is\n"
    "replaced only once the new one is complete. With no arguments at all,\n"
    "topoconv asks for the scale factor and the two files in a dialogue.\n"
    "\n"
    "  -s, --scale FACTOR  multiply every elevation by FACTOR, a number such\n"
    "                      as 1.0 or 0.3048 (default 1)\n"
    "      --hdr           also write an ENVI header beside OUTPUT, for GDAL\n"
    "                      and QGIS: its name with .hdr in place of a final\n"
    "                      .bsq, or appended\n"
    "      --south         the DEM lies in the southern hemisphere, which its\n"
    "                      header cannot say (for the map info of --hdr)\n"
    "  -v, --verbose       show the DEM's header (on standard error when\n"
    "                      OUTPUT is -), and the hemisphere and datum assumed\n"
    "  -q, --quiet         show no progress line and no warnings of samples\n"
    "                      that wrapped or were written as 0\n"
    "      --help          show this text and exit\n"
    "      --version       show the version and exit\n"
    "\n"
    "Exit status: 0 the output is complete; 1 this run wrote no output, and\n"
    "an older file of that name is as it was; 2 a mistake in the command\n"
    "line; 3 out of memory; 128+N ended by signal N (130 for Ctrl-C), and\n"
    "standard error says what that left.\n";

enum LongOnly { kHdr = 256, kHelp, kVersion, kSouth };

const struct option kOptions[] = {
    {"scale", required_argument, nullptr, 's'},
    {"hdr", no_argument, nullptr, kHdr},
    {"south", no_argument, nullptr, kSouth},
    {"verbose", no_argument, nullptr, 'v'},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// What is wrong with "--name[=value]", which getopt_long did not take.
std::string long_option_problem(const std::string& arg) {
  std::string name = arg.substr(2, arg.find('=') - 2);
  bool has_value = arg.find('=') != std::string::npos;
  std::vector<const option*> matches;
  for (const option* o = kOptions; o->name; ++o) {
    if (name == o->name) {
      matches.assign(1, o);
      break;
    }
    if (!name.empty() && std::strncmp(o->name, name.c_str(), name.size()) == 0)
      matches.push_back(o);
  }
  if (matches.empty()) return "unknown option '--" + name + "'";
  if (matches.size() > 1) {
    std::string which;
    for (const option* o : matches)
      which += std::string(which.empty() ? "" : ", ") + "--" + o->name;
    return "option '--" + name + "' is ambiguous (" + which + ")";
  }
  if (has_value && matches[0]->has_arg == no_argument)
    return "option '--" + std::string(matches[0]->name) + "' takes no value";
  return "option '" + arg + "' is not understood";
}

Parsed usage_error(const std::string& error) {
  Parsed p;
  p.action = Parsed::kUsageError;
  p.error = error;
  return p;
}

// Standard output after the text of --help or --version.
int after_text() {
  if (std::cout.flush()) return 0;
  Console::standard().message("standard output", "cannot write");
  return 1;
}

}  // namespace

Parsed parse_command_line(const std::vector<std::string>& args) {
  std::vector<std::string> copies;
  copies.reserve(args.size() + 1);
  copies.push_back("topoconv");
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : copies) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  int argc = static_cast<int>(copies.size());

  Parsed p;
  // 0 starts getopt_long afresh, whatever an earlier call left.
  optind = 0;
  opterr = 0;
  for (;;) {
    int c = getopt_long(argc, argv.data(), ":s:vq", kOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 's': {
        float value = 0;
        if (!read_scale(optarg, value))
          return usage_error("the scale factor '" + std::string(optarg) +
                             "' is not one number such as 1.0 or 0.3048");
        p.job.scale = optarg;
        break;
      }
      case kHdr:
        p.job.header = true;
        break;
      case kSouth:
        p.job.south = true;
        break;
      case 'v':
        p.job.verbose = true;
        break;
      case 'q':
        p.job.quiet = true;
        break;
      case kHelp:
        p.action = Parsed::kHelp;
        return p;
      case kVersion:
        p.action = Parsed::kVersion;
        return p;
      case ':':
        return usage_error(optopt == 's'
                               ? "option '-s' (--scale) needs a value"
                               : "an option needs a value");
      default: {
        // optopt is the letter of an unknown short option; for a long one
        // it is 0 or the value of the option it was taken for.
        bool letter = optopt != 0 && std::strchr("svq", optopt) == nullptr &&
                      optopt < kHdr;
        const char* arg = argv[static_cast<std::size_t>(optind - 1)];
        if (!letter && std::strncmp(arg, "--", 2) == 0)
          return usage_error(long_option_problem(arg));
        return usage_error("unknown option '-" +
                           std::string(1, static_cast<char>(optopt)) + "'");
      }
    }
  }
  // getopt_long has moved the files after the options in argv.
  std::vector<std::string> files(argv.begin() + optind, argv.end() - 1);
  if (files.empty()) return usage_error("an INPUT and an OUTPUT file are needed");
  if (files.size() == 1)
    return usage_error("the OUTPUT file is missing after '" + files[0] + "'");
  if (files.size() > 2)
    return usage_error("one INPUT and one OUTPUT file are needed, not " +
                       std::to_string(files.size()) + ": '" + files[2] +
                       "' is one too many");
  p.job.input = files[0];
  p.job.output = files[1];
  if (p.job.header && p.job.output == "-")
    return usage_error("--hdr needs an OUTPUT file with a name, not -");
  return p;
}

std::string header_name(const std::string& output) {
  const std::string bsq = ".bsq";
  const std::string base = base_of(output);
  // ".bsq" alone is a hidden file's whole name, not an extension.
  if (base.size() > bsq.size() &&
      base.compare(base.size() - bsq.size(), bsq.size(), bsq) == 0)
    return output.substr(0, output.size() - bsq.size()) + ".hdr";
  return output + ".hdr";
}

int command_line_main(int argc, char** argv, const char* version) {
  Parsed p = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  Console& standard = Console::standard();
  switch (p.action) {
    case Parsed::kUsageError:
      standard.message(p.error);
      standard.message("'topoconv --help' shows the usage");
      return 2;
    case Parsed::kHelp:
      std::cout << kUsage;
      return after_text();
    case Parsed::kVersion:
      std::cout << "topoconv " << version << "\n";
      return after_text();
    case Parsed::kRun:
      break;
  }
  const CommandLine& job = p.job;
  // Without -v the report has nowhere to go; with OUTPUT - standard output
  // carries the raster alone.
  std::ostream nowhere(nullptr);
  bool to_stdout = job.output == "-";
  std::ostream& report =
      !job.verbose ? nowhere : to_stdout ? std::cerr : std::cout;
  Console console(std::cin, report, std::cerr);
  int status;
  {
    elevxfer run(console, job);
    status = run.exit_status();
  }
  if (job.verbose && !to_stdout &&
      (!std::cout.flush() || standard_stream_closed(1)))
    standard.message("standard output",
                     "cannot write; the header report was not shown in full");
  return status;
}
