// The help texts of kiv-event-sweep; the option lines follow the usage text.
namespace xr {

// A const object at namespace scope has internal linkage in C++ unless an earlier declaration says
// extern. These three declarations give the texts external linkage, so other source files can link
// against them; without them each definition below would be private to this file.
extern const char* const kUsageText;
extern const char* const kDescriptionText;
extern const char* const kClosingText;

// Raw literal: the tabs and line breaks are part of the text, so re-indenting it changes what the
// user sees. It ends just after the option heading and its newline, so the first option line
// printed next starts on its own line.
const char* const kUsageText = R"(Usage: kiv-event-sweep < help | version | list | run >
	[-type <extension>]
	[-path <path>]
	[-name <tag>]
	[-age <duration>]
	[-log <filename> | stdout]
	[-delete]
	[-help]       alias for help
	[-quiet]
	[-version]    alias for version
	[-verbose]
	[-debug]

	help      displays this help and quits
	version   displays the program version and quits
	list      only shows the payload files selected; neither publishes nor deletes
	run       publishes and deletes the selected payload files

Use "help -verbose" for the environment variables and return codes.

Option details:
)";

// The age limit splits pairs without overlap: with a limit of one hour, a pair 59 minutes old is
// republished, while one of exactly 60 minutes is only a candidate for deletion. In the naming
// scheme, a second value from the first example run would be
// NetworkInterfaceMetrics.T9116.P20914.V2.json with its matching .gob.
const char* const kDescriptionText = R"(The kiv-event-sweep command republishes the event payloads that an agent
could not publish and kept in its spool, and removes them once they are
published or too old.

The sweep path is an agent's spool root: <spoolpath>/<name>, the agent's
-spoolpath joined with its -name. The agent sets KIV_SPOOL_LOC to that root
for its tasks, and -path takes the same root (or the payloads directory
below it). The sweep path is the -path value; the environment variable
named by -pathvar replaces it (even when it is empty); when the path is
still empty KIV_SPOOL_LOC is used, and without it the current working
directory. The payloads directory below the sweep path (or the sweep path
itself when it is named payloads) is walked; a sweep path that does not
exist, or has no payloads directory, is warned about.

Payloads younger than -age are republished by run; with -delete, run
removes the payloads that have reached -age, and list names them. Run ends
with one line counting the pairs republished, failed and deleted. Pairs
that are not the user's own, or writable by group or others, are left alone.

Each payload is a pair of files: a .json file with the payload and a .gob
file with its publishing destination, named by the task name, the run
number and the process id of the collector that made it, for example:

	NetworkInterfaceMetrics.T9116.P20914.gob
	NetworkInterfaceMetrics.T9116.P20914.json
	DiskUsageMetrics.T9120.P20977.gob
	DiskUsageMetrics.T9120.P20977.json

A run whose output held several values leaves one pair for each, the
second and later ones named with .V2, .V3, ... after the process id.

)";

// The newline right after the opening parenthesis is kept, which puts a blank line before the
// first heading when the preceding output ends its line. The numbers repeat the exit codes listed
// in the header, so change both together.
const char* const kClosingText = R"(
Environment variables:
	KIV_SPOOL_LOC   the spool root, <spoolpath>/<name> of the agent
	ZOLDEPLOYID     the deployment id
	KIV_LOG_LEVEL   the log level (trace, debug, info, warn, error, fatal)

Return Codes:
ok       = 0    Program kiv-event-sweep completed with no errors.
warning  = 1    A payload could not be republished, or its state file was
                missing or could not be read.
critical = 2    An option was not valid.
fatal    = 3    The sub-command was missing or unknown.
)";

}  // namespace xr
