// Reading the command line.
#include "command_line.h"

#include <cstring>

namespace {

// Turns the argument list into one Parsed value: a job to run, a request for help or the version,
// or a usage error. parse_command_line walks the arguments once, collecting file names and handing
// options to read_long_option or read_letters, which find the entry in kOptions, fetch its value
// and pass both to take. The index i is shared by reference, so a reader that uses the next
// argument as a value moves the walk past it. A false result ends the walk with p as the answer;
// otherwise with_files checks the names last.
const char kUsageText[] =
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
    "      --nodata N      write the DEM's voids (elevations above 32512) as N\n"
    "                      instead of 0, and keep samples of 0xFFFF; --hdr\n"
    "                      declares N missing. For signed data:\n"
    "                      --hdr --nodata -32768\n"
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

// The options, each with its letter where it has one.
struct Option {
  const char* name;
  // 0 where the option has no letter: read_letters skips such entries, and take tells them apart
  // by name.
  char letter;
  bool takes_value;
};
// An entry added here needs its own case in take, which otherwise accepts the option and does
// nothing with it. A new name can also make a shortened form ambiguous that was unique before.
const Option kOptions[] = {
    {"scale", 's', true},    {"hdr", 0, false},     {"south", 0, false},
    {"verbose", 'v', false}, {"quiet", 'q', false}, {"help", 0, false},
    {"version", 0, false},   {"nodata", 0, true},
};

// A whole number in decimal, with its sign; nothing else on it.
std::optional<long> whole_number(const std::string& text) {
  std::size_t at = text[0] == '-' || text[0] == '+' ? 1 : 0;
  // Refuses an empty text (size 0, at 0) and a lone sign (size 1, at 1). The length limit keeps
  // value below 10^12, so the loop needs no overflow check of its own.
  if (at == text.size() || text.size() > 12) return std::nullopt;
  long value = 0;
  for (std::size_t k = at; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return std::nullopt;
    value = value * 10 + (text[k] - '0');
  }
  return text[0] == '-' ? -value : value;
}

// The long option that name is, or begins alone; problem says why none.
const Option* long_option(const std::string& name, std::string& problem) {
  std::vector<const Option*> matches;
  for (const Option& o : kOptions) {
    // A full name wins at once, even if it also began a longer one. Shortened names are gathered
    // instead: "he" leaves help alone, while "h" fits hdr and help and is reported as ambiguous.
    if (name == o.name) return &o;
    // Every name begins with the empty string, so without this test "--=5" would match the whole
    // table instead of being unknown.
    if (!name.empty() && std::strncmp(o.name, name.c_str(), name.size()) == 0)
      matches.push_back(&o);
  }
  if (matches.size() == 1) return matches[0];
  if (matches.empty()) {
    problem = "unknown option '--" + name + "'";
  } else {
    std::string which;
    for (const Option* o : matches)
      which += std::string(which.empty() ? "" : ", ") + "--" + o->name;
    problem = "option '--" + name + "' is ambiguous (" + which + ")";
  }
  return nullptr;
}

// Names the option in full however it was typed: "option '-s' (--scale) needs a value", but
// "option '--nodata' needs a value" where there is no letter.
std::string needs_value(const Option& o) {
  return o.letter != 0 ? "option '-" + std::string(1, o.letter) + "' (--" + o.name + ") needs a value"
                       : "option '--" + std::string(o.name) + "' needs a value";
}

// Starts from a fresh Parsed, so assigning the result to p also drops the options read before the
// mistake.
Parsed usage_error(const std::string& error) {
  Parsed p;
  p.action = Parsed::kUsageError;
  p.error = error;
  return p;
}

// Takes option o, whose value, if it takes one, is value: false where p
// now ends the reading, with an error, --help or --version.
bool take(Parsed& p, const Option& o, const std::string& value) {
  // Options without a letter match no case and go on to the comparisons by name below. A repeated
  // --scale or --nodata replaces the earlier value.
  switch (o.letter) {
    case 's':
      if (std::optional<ScaleFactor> factor = ScaleFactor::parse(value)) {
        p.job.scale = *factor;
        return true;
      }
      p = usage_error("the scale factor '" + value +
                      "' is not one number such as 1.0 or 0.3048");
      return false;
    case 'v':
      p.job.verbose = true;
      return true;
    case 'q':
      p.job.quiet = true;
      return true;
  }
  const std::string name = o.name;
  if (name == "nodata") {
    std::optional<long> n = value.empty() ? std::nullopt : whole_number(value);
    // The range joins signed and unsigned 16-bit values, so -32768 and 65535 both pass, while
    // -32769 and 65536 are errors.
    if (n && *n >= -32768 && *n <= 65535) {
      p.job.no_data = n;
      return true;
    }
    p = usage_error("the no-data value '" + value +
                    "' is not a whole number from -32768 to 32767 (signed "
                    "samples) or 0 to 65535 (unsigned)");
    return false;
  }
  if (name == "hdr") p.job.header = true;
  if (name == "south") p.job.south = true;
  if (name == "help") p.action = Parsed::kHelp;
  if (name == "version") p.action = Parsed::kVersion;
  // True after hdr and south; false once help or version has set the action, which stops the
  // reading before later arguments or the file names are checked.
  return p.action == Parsed::kRun;
}

// The long option args[i], its value after '=' or in the next argument,
// which i is then moved on to: false where p now ends the reading.
bool read_long_option(const std::vector<std::string>& args, std::size_t& i, Parsed& p) {
  const std::string& arg = args[i];
  std::size_t equals = arg.find('=');
  // For "--scale=0.3048" equals is 7, so the name is the 5 characters from 2 on, "scale", and the
  // value starts at 8.
  std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
  std::string problem;
  const Option* o = long_option(name, problem);
  if (!o) {
    p = usage_error(problem);
    return false;
  }
  std::string value;
  if (equals != std::string::npos) {
    if (!o->takes_value) {
      p = usage_error("option '--" + std::string(o->name) + "' takes no value");
      return false;
    }
    value = arg.substr(equals + 1);
  } else if (o->takes_value) {
    if (i + 1 == args.size()) {
      p = usage_error(needs_value(*o));
      return false;
    }
    // The next argument is taken whatever it looks like, so "--nodata -32768" works although the
    // value begins with a dash.
    value = args[++i];
  }
  return take(p, *o, value);
}

// The letters of args[i], each an option, and a value after one that takes
// it, in the rest of the argument or the next one (i is then moved on to
// it): false where p now ends the reading.
bool read_letters(const std::vector<std::string>& args, std::size_t& i, Parsed& p) {
  const std::string& arg = args[i];
  // Letters can be run together: "-qs0.3048" sets quiet at k = 1, then finds s at k = 2 and takes
  // "0.3048" as its value.
  for (std::size_t k = 1; k < arg.size(); ++k) {
    const Option* o = nullptr;
    for (const Option& candidate : kOptions)
      if (candidate.letter != 0 && candidate.letter == arg[k]) o = &candidate;
    if (!o) {
      p = usage_error("unknown option '-" + std::string(1, arg[k]) + "'");
      return false;
    }
    std::string value;
    if (o->takes_value) {
      if (k + 1 < arg.size()) {
        value = arg.substr(k + 1);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        p = usage_error(needs_value(*o));
        return false;
      }
      // The value used up the rest of the argument, so the loop must not read its characters as
      // letters.
      k = arg.size();
    }
    if (!take(p, *o, value)) return false;
  }
  return true;
}

// The job once its options are read: the two files, which must be there.
Parsed with_files(Parsed p, const std::vector<std::string>& files) {
  if (files.empty()) return usage_error("an INPUT and an OUTPUT file are needed");
  if (files.size() == 1)
    return usage_error("the OUTPUT file is missing after '" + files[0] + "'");
  // Names the first surplus argument, files[2], often a sign of a name with unquoted blanks.
  if (files.size() > 2)
    return usage_error("one INPUT and one OUTPUT file are needed, not " +
                       std::to_string(files.size()) + ": '" + files[2] +
                       "' is one too many");
  p.job.input = files[0];
  p.job.output = files[1];
  // The header's name is made from OUTPUT's, which standard output lacks. This waits until all
  // arguments are read because --hdr may come after the names.
  if (p.job.header && p.job.output == "-")
    return usage_error("--hdr needs an OUTPUT file with a name, not -");
  return p;
}

}  // namespace

Parsed parse_command_line(const std::vector<std::string>& args) {
  Parsed p;
  std::vector<std::string> files;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      // Everything after "--" is a file name, dashes or not, and joins the names found before it.
      files.insert(files.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    // A lone "-" is a file name, the standard stream, and so is an empty argument; the size test
    // also keeps arg[1] below within the text.
    if (arg.size() < 2 || arg[0] != '-') {
      files.push_back(arg);
      continue;
    }
    const bool went_on = arg[1] == '-' ? read_long_option(args, i, p) : read_letters(args, i, p);
    // p already holds the error, help or version here; going on to with_files would turn a plain
    // --help into a complaint about missing files.
    if (!went_on) return p;
  }
  return with_files(p, files);
}

const char* usage_text() { return kUsageText; }
