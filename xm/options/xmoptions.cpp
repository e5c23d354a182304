/*
 * Binds the agent's command-line options to the fields of one global record and formats their help
 * entries. The first call of flgs builds the option set through registerOptions, and later calls
 * return that same set until registerOptions runs again. The set is given the addresses of the
 * fields of `u`, so a value set through it is seen by whoever reads `u`, with no copying step
 * between. The debug switch goes through an adapter because its field is atomic. Both help
 * printers use one formatter and divide the options by the first letter of the name.
 */
#include "xm/options/xmoptions.h"

#include <memory>

#include "common/core/text.h"
#include "xm/options/xmversion.h"

namespace xm {

// Holds the defaults from its construction on, through its member initialisers. The atomic member
// makes the record impossible to copy or assign, so it cannot be reset with one assignment;
// registerOptions resets it field by field.
TxmOptions u;
std::set<std::string> optSet;
// registerOptions leaves this name as it is, although it empties optSet, so a fresh option set
// does not forget the file.
std::string cfgfile;

namespace {

// Null until the first registerOptions. It is a pointer so that the set can be built on demand and
// replaced as a whole. No lock guards it, so building belongs to start-up, before other threads
// use it.
std::unique_ptr<core::FlagSet> flagSet;

// The debug switch lives in an atomic field, which the console changes while
// other threads read it.
class AtomicBoolValue final : public core::FlagValue {
 public:
  // Keeps a reference, not a copy: the atomic must outlive the flag set that owns this object.
  // `u.debug` does, being a global defined before flagSet and so destroyed after it.
  explicit AtomicBoolValue(std::atomic<bool>& v) : v_(v) {}
  core::Result<void> Set(std::string_view text) override {
    auto b = core::ParseFlagBool(text);
    // Text that is no boolean returns the parser's error before the store, so the switch keeps its
    // former value.
    if (!b) return b.error();
    v_.store(*b);
    return core::Ok();
  }
  std::string String() const override { return v_.load() ? "true" : "false"; }
  std::string Kind() const override { return "bool"; }
  bool IsBool() const override { return true; }

 private:
  std::atomic<bool>& v_;
};

// With `verbose` the current value is read from the bound field at the time of printing, while the
// default comes from the flag itself. An option -level set to 3 thus shows "(set 3) (default 2)".
void printEntry(const core::Flag& f, bool verbose, std::ostream& out) {
  if (verbose)
    out << core::Sprintf("  -%s %s (set %v) (default %v) \n\t%s\n", f.name, f.value->Kind(), f.value->String(),
                         f.def_value, f.usage);
  else
    out << core::Sprintf("  -%s %s (default %v) \n\t%s\n", f.name, f.value->Kind(), f.def_value, f.usage);
}

}  // namespace

// The reference is good only until the next registerOptions, which destroys the set behind it.
// Take it anew after such a call instead of keeping it.
core::FlagSet& flgs() {
  if (!flagSet) registerOptions();
  return *flagSet;
}

void registerOptions() {
  // The new set replaces the old one at once, so the options are registered on an empty set and a
  // repeated call meets no names from the earlier one.
  flagSet = std::make_unique<core::FlagSet>(std::string(kProgramName));
  // The recorded names belong to the command line of the former set; left in place, they would
  // make options of the fresh set look as if they had been given.
  optSet.clear();
  core::FlagSet& f = *flagSet;
  // The defaults are the record's own initial values, so each is written once.
  static const TxmOptions d;
  // Each typed call takes the field, the option name, the default and the usage text. The default
  // must come from `d` and not from `u`, which on a repeated call may still hold values from the
  // earlier parse.
  f.IntVar(&u.port, "port", d.port, "Port used for admin control.");
  f.StringVar(&u.tasks, "tasks", d.tasks, "File name for task control information input and import from file.");
  // The capital X at the start of a name is more than spelling: it moves the option from the
  // ordinary help to the extended help.
  f.StringVar(&u.Xotasks, "Xotasks", d.Xotasks, "Optional file name used for export task list to file.");
  f.StringVar(&u.role, "role", d.role,
              "Role of generated task file. Valid only for init or generate sub command. Can be one of: IOT LOCAL "
              "ETL NUVA ALL");
  f.StringVar(&u.path, "path", d.path, "Path used for all executable images started.");
  f.StringVar(&u.spoolpath, "spoolpath", d.spoolpath,
              "Path used to write and read persistent task state information. Update access to this path is "
              "required.");
  f.StringVar(&u.name, "name", d.name, "Name of this zol-ops-agent task scheduler.");
  f.StringVar(&u.log, "log", d.log, "Name of the log file to use instead of Stderr.");
  f.StringVar(&u.config, "config", d.config, "File name used for alternative zol-ops-agent.conf file.");
  f.StringVar(&u.base, "base", d.base,
              "Consul base key to use for debug. Do not include leading or trailing slash character. For example "
              "config/ops");
  f.StringVar(&u.servtype, "servtype", d.servtype, "Operational type of the server, can be CLUSTER, SINGLE, LOCAL.");
  f.StringVar(&u.Xhost, "Xhost", d.Xhost,
              "Host name for the server. Specifying a value is when -servtype=SINGLE and -name=serviceName are "
              "specified will make this host the ONLY host running the task-list serviceName. Default is blank, "
              "which means the first host started within the scope of -name serviceName will be the ONLY host "
              "running the task-list serviceName.");
  f.IntVar(&u.period, "period", d.period,
           "Minor period of scheduler time out. After 10 timeouts of no tasks being scheduled, the scheduler will "
           "shut down.");
  f.IntVar(&u.level, "level", d.level,
           "Level of output published by the internal ops-agent activity monitors. 1 is low, 2 is medium, 3 is "
           "high.");
  f.BoolVar(&u.ui, "ui", d.ui,
            "Start the HTTP server for the zol-ops-agent server control, query, and debug User Interface.");
  // The defaults differ on purpose of the two switches: ui is false and uionrequest true, so by
  // their usage texts the HTTP server is not started at once but may be asked for by signal.
  f.BoolVar(&u.uionrequest, "uionrequest", d.uionrequest,
            "Allow the UI to be requested using the usr1 signal. Use command: sudo kill -usr1 server-pid to request "
            "the HTTP server be started.");
  f.BoolVar(&u.Xclean, "Xclean", d.Xclean,
            "Erase persistent task state information from previous executions at server start.");
  f.BoolVar(&u.list, "list", d.list, "Displays the list of tasks that are defined, and then exits.");
  const std::string forceUsage = "Force over writing of existing task file being created by init sub-command.";
  // Both spellings write the same field, so either one sets it. They remain two separate flags,
  // each with its own help entry, and must be given the same default because each call names one
  // for the shared field.
  f.BoolVar(&u.force, "force", d.force, forceUsage);
  f.BoolVar(&u.force, "f", d.force, forceUsage);
  f.BoolVar(&u.local, "local", d.local, "Run in local mode, forces -base option to be ignored.");
  f.BoolVar(&u.Xtransienttasks, "Xtransienttasks", d.Xtransienttasks,
            "Allow transient tasks to be added to the server for execution.");
  f.IntVar(&u.loquacity, "loquacity", d.loquacity, "1-9 value, how much information is written to the log. 9 is more 1 is less.");
  f.IntVar(&u.maxuilog, "maxuilog", d.maxuilog, "Maximum number of records to keep in the UI log buffer.");
  f.IntVar(&u.Xfreememorythreshold, "Xfreememorythreshold", d.Xfreememorythreshold,
           "Size in bytes of allocated memory, when GC will be followed by an attempt to return as much memory to "
           "the operating system as possible.");
  f.DurationVar(&u.minexecfreq, "minexecfreq", d.minexecfreq,
                "How short the interval between task executions can be, in time duration form ([0h][0m][0[.0]s]), "
                "for tasks with the same name. For example: 7.3s");
  f.DurationVar(&u.maxexecfreq, "maxexecfreq", d.maxexecfreq,
                "How long the interval between task executions can be, in time duration form ([0h][0m][0[.0]s]), "
                "for tasks with the same name. For example: 72h59m59.9s");
  f.IntVar(&u.Xmaxtasks, "Xmaxtasks", d.Xmaxtasks,
           "Number of task completions to complete before shutting down. The value zero indicates unlimited tasks "
           "will run, this is the default. This is a testing feature used to prohibit continuous operation  of the "
           "server and should otherwise be left set to zero.");
  f.BoolVar(&u.Xnowait, "Xnowait", d.Xnowait,
            "Do not execute any waits, this has the effect of running tasks continuously with no intervening  "
            "delay. This is a testing feature and should only be used in conjunction with the xmaxtasks option.");
  // The value is a percentage, not a fraction: the default is 20, not 0.2.
  f.Float64Var(&u.Xtsfuzz, "Xtsfuzz", d.Xtsfuzz,
               "Random task start time variation percentage. The percentage is based on minimum allowed frequency "
               "being 100 percent. A random variation is added to the usually calculated start time. Range 0.0 to "
               "100.0 percent");
  f.BoolVar(&u.help, "help", d.help, "Displays this help and exits.");
  f.BoolVar(&u.help, "h", d.help, "Displays this help and exits.");
  f.BoolVar(&u.Xhelp, "Xhelp", d.Xhelp, "Displays extended help and exits.");
  f.BoolVar(&u.Xhelp, "Xh", d.Xhelp, "Displays extended help and exits.");
  f.BoolVar(&u.version, "version", d.version, "Displays program version information and exits.");
  f.BoolVar(&u.version, "v", d.version, "Displays program version information and exits.");
  f.BoolVar(&u.verbose, "verbose", d.verbose, "Displays more information for console output.");
  f.BoolVar(&u.quiet, "quiet", d.quiet, "No INFO messages are output, unless -debug is requested.");
  f.BoolVar(&u.pretty, "pretty", d.pretty, "Produce human readable JSON output.");
  // Var is passed no default, unlike the typed calls above, so the field is put back to its
  // initial value by hand, before the option is bound to it.
  u.debug.store(d.debug.load());
  f.Var(std::make_unique<AtomicBoolValue>(u.debug), "debug",
        "Display debugging information in logged output. Sets -quiet=false, and -loquacity=9");
}

// The test is case-sensitive and looks at the first letter only: -h and -help are printed here,
// -Xh and -Xhelp by PrtXHelpFlag. An option is therefore printed by exactly one of the two.
void PrtHelpFlag(const core::Flag& f, bool verbose, std::ostream& out) {
  if (!f.name.starts_with("X")) printEntry(f, verbose, out);
}

void PrtXHelpFlag(const core::Flag& f, bool verbose, std::ostream& out) {
  if (f.name.starts_with("X")) printEntry(f, verbose, out);
}

}  // namespace xm
