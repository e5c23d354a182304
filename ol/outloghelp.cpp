// The help text of kiv-outlog; the option lines follow it.
namespace ol {

// Supplies the fixed part of the page that ol::Main passes to core::HelpPage, along with the flag
// set, for -h or -help. The extern declaration has to come before the definition: a const at
// namespace scope otherwise has internal linkage, and the reference in ol/outlog.cpp would not
// link.
extern const char* const kHelpText;

// A raw string, so tabs, line breaks and quotes print as typed; a closing parenthesis directly
// followed by a double quote would end it early.
const char* const kHelpText = R"(The kiv-outlog command copies data read from stdin and appends 
it onto the file named by the -file option.

Usage: kiv-outlog
	-file filename[.log]
	[-rtag <record tag> | -ftag <file tag>]
	[-name <tag>]
	[-jarray]
	[-log <filename> | stdout]
	[-h | -help]
	[-v | -version]
	[-quiet]
	[-verbose]
	[-debug]

With -rtag every input line is written after the host name, the time stamp
and the record tag. With -ftag one line of host name, time stamp and file tag
is written before the input lines. With -jarray every non-blank input line is
added as one element of the JSON array the file holds (a new file gets a new
array; a file that holds no array is left as it is). Otherwise the input is
copied byte for byte. Input lines may hold at most 64 KiB.

Return Codes:
ok       = 0    Program kiv-outlog completed with no errors.
warning  = 1    Program kiv-outlog completed with warnings.
critical = 2    Program kiv-outlog completed with errors.
fatal    = 3    Program kiv-outlog could not complete.

Examples:
	kiv-stress -type md5fib -level 45 -log stdout | kiv-outlog -file md5fib.log -ftag md5fib
	kiv-stress -type trig -level 12 -log stdout | kiv-outlog -file trig -ftag "trig level 12"
	kiv-stress -type errtest -errorrate 500 -log stdout | kiv-outlog -quiet -file errtest.log -ftag errtest

Program flags:
)";

}  // namespace ol
