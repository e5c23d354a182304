/*
 * Holds the fixed help texts of the command and assembles the long language reference from some of
 * them. The five public constants are finished texts that are used as they stand. The syntax part,
 * the table of proc families and the closing part are private, and ReferenceText joins them in
 * that order, adding the indentation and the blank lines between them. Nothing here is changed
 * after start-up, so there is no order of calls to keep. The texts are written by hand and not
 * derived from the parser or the registered procs, so a change to the language has to be repeated
 * here.
 */
#include "oa/cli/oahelptext.h"

#include <algorithm>


namespace oa::cli {

// The compiler joins neighbouring literals with nothing between them, so each piece has to bring
// its own line feed; without it two rows would run together. The columns are made of spaces, and a
// longer option name means padding the other rows again. Four lines have a tab before their line
// feed, which an exact comparison of the output would notice. The five topics at the end repeat,
// in order, the section headings that ReferenceText prints: the first stands in kSyntax, the
// second in ReferenceText itself and the other three in kTail. Rename them together.
const std::string_view kUsagePage =
    "Usage: kiv-oa\n"
    "   [ command ]\n"
    "   [ -pgm ]     <program>        File name containing OA program to run.\n"
    "   [ -exec ]    <script-segment> String of OA language statements.\n"
    "   [ -lib ]     <oa-lib-file>    OA library file name to access.\n"
    "   [ -profile ] <profile-file>   File name to use for profile data.\n"
    "   [ -log ]     <log-file>       File name to use for logging.\n"
    "   [ -name ]    <name-string>    Name tag used in logging, and _NAME script variable.\n"
    "   [ -limit ]   <nnn>            Sets a memory size limit for OA program.\n"
    "   [ -inter ]                    Use interactive mode.\n"
    "   [ -help | -h ]                Display this help then exit.\n"
    "   [ -quiet ]                    Do not show output.\n"
    "   [ -version | -v ]             Show version information then exit.\n"
    "   [ -verbose ]                  Show more information for functions with output.\n"
    "   [ -debug ]                    Show debugging info\t\n"
    "\n"
    "Commands:\n"
    "   help:     Display help information and quit.\n"
    "   int:      Run kiv-oa in interactive mode.\n"
    "   run:      Run the kiv-oa script named on the -pgm option.\n"
    "   version:  Display program version information and quit.\n"
    "\t\n"
    "Use 'kiv-oa help -verbose' for help additional kiv-oa help topics:\t\n"
    "   * Language syntax\n"
    "   * Language built in procs\n"
    "   * Script examples\n"
    "   * Environment variables\n"
    "   * Return Codes\t\n";

// Shows the form with positional words, which the long page leaves out: a program followed by its
// own arguments. Those words are what kSyntax describes as arg[1], arg[2] and so on. The text ends
// with a line feed, so it can be written out as it is.
const std::string_view kShortUsage =
    "Usage: kiv-oa [options] [oa-program [oa-program-args]]\n"
    "Use kiv-oa -help for more information\n";

// The prose is wrapped by hand to fit 80 columns, and nothing in this code wraps it again, so an
// edit in the middle of a paragraph may mean moving the later breaks. The lone line feed between
// the paragraphs makes the blank line. The options -exec and -lib named here are also described in
// kUsagePage and have to agree with it.
const std::string_view kIntroduction =
    "The kiv-oa command runs programs written in the OA script language: a script\n"
    "file, a string of statements given with -exec, a library file loaded ahead of\n"
    "them with -lib, or statements typed at an interactive prompt. All of them run\n"
    "on one interpreter, so what one defines the next one sees. Operations scripts\n"
    "use it for checks and small tasks on the hosts of a deployment; their return\n"
    "code tells the caller how the check went.\n"
    "\n"
    "OA is a small dynamic language in the tradition of several older scripting\n"
    "languages: lists that serve as arrays and records, first-class procs with\n"
    "closures, coroutines, metalists that change how values behave, and one flat\n"
    "namespace of built-in procs. kiv-oa is experimental: the language and its\n"
    "built-in procs may change from one version to the next.\n";

// Unlike the three texts above, this one has no line feed at its end; code that prints it on a
// line of its own has to add one.
const std::string_view kLegalNotice =
    "kiv-oa is part of the operations suite; see the suite's licence for the terms of use.";

// Two line breaks inside and none at the end, so it follows the same rule as kLegalNotice and not
// that of the usage texts.
const std::string_view kOriginNotice =
    "The OA language descends from a family of small embeddable scripting\n"
    "languages whose first implementation was published under a permissive\n"
    "open-source licence; kiv-oa is an implementation of its own.";

namespace {

// Each family of built-in procs: a heading and one line per proc.
struct Family {
  // Written bare, without indentation, colon or line feed, because ReferenceText adds all three:
  // "Base procs" is printed as "  Base procs:" on its own line.
  std::string_view heading;
  // Written without the common indentation, which ReferenceText puts before each line. An entry
  // may go on over further lines, and those bring the extra spaces that place them under the
  // description. The view does not own its text, so it has to point at something that lives as
  // long as the table, as a literal does.
  std::string_view lines;  // one proc a line, each ended by a line feed
};

// Copied into the reference unchanged, so its indentation is already in the text, unlike that of
// the families below. The operator table runs from loosest to tightest: "^" stands below the unary
// operators, so -2 ^ 2 reads as -(2 ^ 2), and "+" stands below "..", so 1 + 2 .. 3 adds first and
// then joins. A new operator has to go into the row that matches its binding, not simply at the
// end. The last line ends with one line feed, on which the spacing in ReferenceText relies.
constexpr std::string_view kSyntax =
    "Language syntax\n"
    "\n"
    "  Comments:\n"
    "    // to the end of the line\n"
    "    /* up to the closing */, across lines\n"
    "    #! to the end of the line (a script's first line may also begin with #)\n"
    "\n"
    "  Reserved words:\n"
    "    and break dcl do else elseif end false for func if in nil not or proc\n"
    "    repeat return then true until while\n"
    "\n"
    "  Operators, lowest precedence first:\n"
    "    or                        left\n"
    "    and                       left\n"
    "    <  >  <=  >=  ==  !=      left\n"
    "    ..  ||  (concatenation)   right\n"
    "    +  -                      left\n"
    "    *  /  %                   left\n"
    "    not  #  - (unary)         right\n"
    "    ^                         right\n"
    "\n"
    "  Variables:\n"
    "    Names are global unless declared local with dcl: dcl a, b = 1, 2\n"
    "    Values: nil, bool, num, str ('..', \"..\" or `raw`), proc, data, thread,\n"
    "    list ({1, 2, name = \"x\"}) and chan. Fields: t.name, t|name, t[key].\n"
    "    Procs: proc name(a, b, ...) ... end; func is the same word as proc.\n"
    "\n"
    "  Built-in global variables:\n"
    "    _G         the list of all globals\n"
    "    _VERSION   the interpreter's name, version and build date\n"
    "    _NAME      the -name option (default OA)\n"
    "    arg        the script's words: arg[1], arg[2], ...\n"
    "    pi e phi sqrt2 sqrte huge small   numeric constants\n"
    "    package g c  the modules of package loading, coroutines and channels\n"
    "\n"
    "  Control structures:\n"
    "    if cond then ... elseif cond then ... else ... end\n"
    "    while cond do ... end\n"
    "    repeat ... until cond\n"
    "    for i = first, last [, step] do ... end\n"
    "    for k, v in pairs(t) do ... end\n"
    "    do ... end, break, return values\n";

// The families are printed in this order, and the array takes its size from the entries, so a new
// one needs no count changed. A description starts 33 characters into its line: "collectgarbage()"
// has 16 characters and is followed by 17 spaces. Where the signature is too long for that, three
// spaces separate the two. Mind the comma after a heading: without it the heading and the lines
// become one literal, which still compiles but leaves lines empty and prints everything as the
// heading.
constexpr Family kFamilies[] = {
    {"Base procs",
     "assert(v [, message])            raises message when v is false or nil, else returns its arguments\n"
     "bye([status]), quit([status]), stop([status])   end the program with the status (default 0)\n"
     "collectgarbage()                 runs the collector\n"
     "error(message [, level])         raises an error\n"
     "getfenv([proc | level])          the environment list of a proc\n"
     "getmetalist(v)                   the metalist of a value\n"
     "help()                           prints the command's help\n"
     "keys(list)                       the number of text keys of a list\n"
     "load(proc [, name])              a chunk from the pieces a proc returns, or nil and the error\n"
     "loadfile([file])                 a chunk from a file (standard input without one), or nil and the error\n"
     "loadstring(text [, name])        a chunk from a text, or nil and the error\n"
     "logd(...), logi(...), logw(...), loge(...)   log the texts at debug, info, warning or error level\n"
     "next(list [, key])               the key and value after key\n"
     "pairs(list), ipairs(list)        iterators over all fields, or over positions 1, 2, ...\n"
     "pcall(proc, ...)                 calls proc protected: true and its results, or false and the error\n"
     "xpcall(proc, handler)            pcall with an error handler\n"
     "_printregs()                     prints the value stack\n"
     "put(...)                         writes its arguments to standard output, tab-separated\n"
     "rawequal(a, b), rawget(list, key), rawset(list, key, value)   access without metamethods\n"
     "run(file)                        loads and runs a script file, returning its results\n"
     "select(n | '#', ...)             the arguments from n on, or their count\n"
     "setfenv(proc | level, list)      sets the environment list of a proc\n"
     "setmetalist(v, list)             sets the metalist of a list\n"
     "tonumber(v [, base])             the number a text reads as, or nil\n"
     "tostring(v)                      the text form of a value\n"
     "type(v)                          the kind name of a value\n"
     "unpack(list [, i [, j]])         the list's items i to j\n"},
    {"Package loading (module package)",
     "require(name)                    loads a module once and returns it\n"
     "module(name [, ...])             makes the running chunk a module\n"
     "package.seeall(module)           lets a module see the globals\n"
     "package.loadlib(...)             not supported\n"},
    {"Coroutines (module g)",
     "g.create(proc)                   a new coroutine\n"
     "g.resume(co, ...)                runs a coroutine until it yields or ends\n"
     "g.yield(...)                     suspends the running coroutine\n"
     "g.running()                      the running coroutine\n"
     "g.status(co)                     suspended, running, normal or dead\n"
     "g.wrap(proc)                     a proc that resumes a new coroutine\n"},
    {"Channels (module c)",
     "c.make([capacity])               a new channel, unbuffered without a capacity\n"
     "ch:send(v), ch:receive()         sends a value; receives one: true and it, or false and nil once closed\n"
     "ch:close()                       closes the channel\n"
     "c.select({\"<-|\", ch, v}, {\"|<-\", ch}, {\"default\"}, ...)   the number of the case done,\n"
     "                                 the received value and the ok flag; a ready case chosen at random\n"},
    {"Input and output (module i)",
     "i.open(name [, mode])            a file: mode r, w, a, r+, w+ or a+ (b allowed); or nil, the reason and 1\n"
     "i.popen(command [, mode])        runs the command by /bin/sh: r reads its output, w writes its input\n"
     "i.tmpfile()                      a new file for reading and writing, deleted when the program ends\n"
     "i.input([file | name]), i.output([file | name])   the default input or output, set or read\n"
     "i.read(...), i.write(...)        read or write the default input or output, as f:read and f:write\n"
     "i.lines([name])                  an iterator over the lines of a file (closed at its end) or of the input\n"
     "i.close([file]), i.flush()       close a file (or the default output); flush the default output\n"
     "i.iotype(v)                      file, closed file or nil\n"
     "i.stdin, i.stdout, i.stderr      the standard streams\n"
     "f:read(format, ...)              *l a line, *n a number, *a the rest, n up to n bytes; nil at the end\n"
     "f:write(v, ...)                  writes strs and nums: true, or nil, the reason and 1\n"
     "f:lines()                        an iterator over the file's lines\n"
     "f:seek([set | cur | end [, offset]])   the new position from the start\n"
     "f:setvbuf(no | full | line [, size])   chooses the write buffering\n"
     "f:flush(), f:close()             write out the buffer; close (a process: its exit status)\n"},
    {"List procs",
     "getn(list)                       the length of a list\n"
     "maxn(list)                       the highest position that holds a value, 0 when none\n"
     "insert(list, [pos,] value)       inserts at pos, or appends\n"
     "erase(list [, pos])              removes the item at pos, or the last, and returns it\n"
     "concat(list [, sep [, i [, j]]])   the items i to j joined by sep\n"
     "sort(list [, less])              sorts the items in place, by less(a, b) when given\n"
     "marshal(list)                    the list as text\n"},
    {"String procs",
     "len(s), length(s)                the number of bytes of s\n"
     "byte(s [, i [, j]])              the byte values of s at positions i to j\n"
     "char(...)                        a text of one byte per number\n"
     "sub(s, i [, j]), substr(s, i [, n])   the bytes i to j, or n bytes from i (1-based, negative from the end)\n"
     "index(s, t), lastindex(s, t)     the 0-based offset of the first or last t in s, -1 when none\n"
     "indexany(s, chars), lastindexany(s, chars)   the offset of the first or last character of chars, -1 when none\n"
     "contains(s, t), containsany(s, chars)   whether t, or one of the characters, occurs in s\n"
     "hasprefix(s, p), hassuffix(s, p)   whether s begins or ends with p\n"
     "after(s, sep), before(s, sep)    the text after or before the first sep\n"
     "count(s, t)                      the occurrences of t in s\n"
     "lower(s), upper(s), title(s)     case mapping of every character, or of each word's first letter\n"
     "trim(s, cut), trimleft(s, cut), trimright(s, cut)   s without the characters of cut at its ends\n"
     "trimspace(s), trimprefix(s, p), trimsuffix(s, p)   s without white space, or without p, at its ends\n"
     "rep(s, n), reverse(s)            n copies of s; the bytes in reverse order\n"
     "replace(s, old, new, n)          the first n occurrences of old replaced by new (all when n < 0)\n"
     "format(fmt, ...)                 the values formatted by the printf-style directives of fmt\n"
     "dump(s)                          the bytes of s as a hex dump\n"},
    {"Pattern procs",
     "find(s, pattern [, init [, plain]])   start and end of the first match and its captures, or nil\n"
     "match(s, pattern [, init])       the captures of the first match, or the whole match\n"
     "gmatch(s, pattern), gfind(s, pattern)   an iterator over the matches, for a generic for\n"
     "gsub(s, pattern, repl [, n])     s with the matches replaced by a text, list lookup or proc result; the count\n"
     "  patterns: . %a %c %d %l %p %s %u %w %x %z (upper case: complement), [set], [^set], * + - ?,\n"
     "            ^ $ anchors, (capture), () position, %bxy balanced pair, %1-%9 back-reference\n"},
    {"Regular expressions and word scanning",
     "prxmatch(rx, s)                  a list of the 0-based offsets of the matches of rx, or nothing\n"
     "prxchange(rx, s, repl)           s with every match replaced by repl ($1, ${name}, $$), or nothing\n"
     "scan(s, delims, n)               the n-th word between delimiters (from the right for n < 0)\n"
     "scanall(s, delims)               a list of all words between delimiters\n"},
    {"Math procs",
     "abs(x), ceil(x), floor(x), sqrt(x), exp(x)   absolute value, rounding, square root, e to x\n"
     "log(x), log10(x)                 natural and base-10 logarithm\n"
     "sin(x), cos(x), tan(x), asin(x), acos(x), atan(x), atan2(y, x)   trigonometry in radians\n"
     "sinh(x), cosh(x), tanh(x)        hyperbolic functions\n"
     "deg(x), rad(x)                   radians to degrees and back\n"
     "fmod(a, b), mod(a, b)            remainder with the sign of a, and the % operator's modulo\n"
     "pow(a, b), ldexp(x, e), frexp(x), modf(x)   powers, mantissa and exponent, integral and fractional parts\n"
     "fact(n), fib(n)                  factorial and Fibonacci number\n"
     "random([m [, n]]), randomseed(n)   a random number in [0, 1), 1..m or m..n; reseeding\n"
     "max(...), min(...), sum(...), mean(...), median(...), mode(...)   of the arguments\n"
     "range(...), rms(...), variance(...), stddev(...)   spread of the arguments\n"},
    {"Operating-system procs",
     "argstr()                         the script's words as one text, quoted for a shell where needed\n"
     "arglist(text), argopts(text)     an option text's words in order, or its options by name; nil when it does not parse\n"
     "chdir(path), getwd()             changes or gives the working directory\n"
     "getenv(name), setenv(name, value), unsetenv(name), clearenv()   the process's environment\n"
     "execute(command)                 runs the command with /bin/sh: 0 when it exits with status 0, else 1\n"
     "exist(path)                      whether the path can be opened for reading\n"
     "exit([status])                   ends the program with the status (default 0)\n"
     "getpid(), getppid(), getuid(), geteuid()   process and user ids\n"
     "getuser(), gethome()             the login name and the full name of the user\n"
     "hostname()                       the host name as the kernel reports it\n"
     "remove(path), rename(old, new)   removes a file or an empty directory; renames a path\n"
     "sleep(seconds)                   pauses for the seconds, fractions included\n"
     "tmpname()                        the path of a new, unused temporary file name\n"
     "uuidgen(), uuidgenfmt()          a random UUID as 16 bytes, or as 36 upper-case characters\n"
     "setlocale(...)                   changes nothing and gives false\n"},
    {"Time procs",
     "date([format [, time]])          the time (default now) by the % letters of the format (default %c);\n"
     "                                 a leading ! shows UTC, *t gives a date list\n"
     "time([list])                     Unix seconds of now, or of a date list's year, month, day, hour, min, sec\n"
     "clock()                          seconds since the program started\n"
     "difftime(a, b)                   a - b in whole seconds\n"},
    {"File status procs",
     "stat(path)                       the status of a file as a list, or nil\n"
     "statfs(path)                     the sizes and use of the file system that holds the path, or nil\n"},
    {"Debug procs",
     "dbggetinfo(proc | level [, what])   facts about a proc or call level\n"
     "dbggetlocal(level, n), dbgsetlocal(level, n, v)   a local variable\n"
     "dbggetupvalue(proc, n), dbgsetupvalue(proc, n, v)   an upvalue\n"
     "dbggetfenv(v), dbgsetfenv(v, list)   an environment\n"
     "dbggetmetalist(v), dbgsetmetalist(v, list)   a metalist\n"
     "dbgtraceback([message [, level]])   the call stack as text\n"},
    {"Deployment, mail and Consul procs",
     "deploymentinfo()                 the deployment's directories (rootdir, deployid, deploymentdir, homedir,\n"
     "                                 bindir, libdir, configdir, logdir), or the error text\n"
     "setmailhost(user, secret, host)  the mail server and its PLAIN login for sendmail\n"
     "sendmail(from, to, message)      sends a mail to port 25 of the mail server (to: addresses separated\n"
     "                                 by commas; message: header lines, a blank line, the body):\n"
     "                                 true, or false and the reason\n"
     "consulavailable()                true when Consul answers\n"
     "consulcheckerror()               nothing when Consul answers, else the error text\n"
     "consulcheckkey(key)              true when the key exists, false when not, else the error text\n"
     "consulgetkey(key)                the key's value, or nil\n"
     "consulgetkeys(prefix)            a list of the keys below the prefix and their values, or nil\n"
     "consulputkey(key, value)         writes a key: nothing, or the error text\n"
     "consulsetkeys(prefix, list)      writes the list's keys below the prefix: nothing, or the error text\n"
     "consuldeletekeys(key)            deletes the key, or the folder of that name: nothing, or the error text\n"},
};

// Also copied unchanged, and its last line feed ends the whole reference. The second example fits
// the table of return codes: check(12) returns 2 because 12 is above 10, pcall gives true and 2,
// and bye(2) ends the program as critical. With 10 or less the code would be 0, ok. Had check
// raised an error, ok would be false, rc would hold the error, and the script would log it and end
// with 3, fatal. Change the codes and the example together.
constexpr std::string_view kTail =
    "Script examples\n"
    "\n"
    "  // Greet every word given after the script name.\n"
    "  for i, w in ipairs(arg) do put(\"hello\", w) end\n"
    "\n"
    "  // A check that tells its caller how it went.\n"
    "  proc check(n) if n > 10 then return 2 end return 0 end\n"
    "  dcl ok, rc = pcall(check, 12)\n"
    "  if not ok then loge(rc) bye(3) end\n"
    "  bye(rc)\n"
    "\n"
    "Environment variables\n"
    "\n"
    "  ZOLDEPLOYID   the name of the deployment, read through the shared runtime\n"
    "\n"
    "Return Codes\n"
    "\n"
    "  ok       = 0\n"
    "  warning  = 1\n"
    "  critical = 2\n"
    "  fatal    = 3\n";

}  // namespace

// Builds the complete reference anew on each call and gives the caller a string of its own;
// nothing is cached, and the constants are only read. The result has the syntax part, the heading
// of the procs, one block per family and the closing part, with one blank line between
// neighbouring blocks. Those blank lines depend on each part ending in exactly one line feed. A
// part that ended without one would lose the blank line after it, and one with two would show a
// double gap.
std::string ReferenceText() {
  // Copies the view into a string that can grow. The parentheses are needed, since the conversion
  // from string_view to string is explicit.
  std::string text(kSyntax);
  // kSyntax has already ended its last line, so the line feed in front makes a blank line and the
  // one behind ends the heading.
  text += "\nLanguage built in procs\n";
  for (const Family& f : kFamilies) {
    // The text so far ends with a line feed, either that of the section heading or that of the
    // previous family's last line. This one therefore shows as a blank line, and the two spaces
    // set the family's heading one step in.
    text += "\n  ";
    text += f.heading;
    text += ":\n";
    // rest is a shrinking view of the lines still to be copied; the table entry itself is not
    // touched. A family with empty lines would skip the loop and print its heading alone.
    for (std::string_view rest = f.lines; !rest.empty();) {
      // The length of the next line, its line feed included. For "ab\ncd" the line feed is at 2,
      // so end is 3 and "ab\n" is taken. For the remaining "cd" find gives npos, min picks 1, and
      // end is 2, the whole rest. Without the min, npos + 1 would wrap to 0, nothing would be
      // removed and the loop would not end. The loop condition matters here too: for an empty
      // rest, size() - 1 would wrap.
      const std::size_t end = std::min(rest.find('\n'), rest.size() - 1) + 1;
      // Four spaces set the procs one step below the heading, so a description that starts 33
      // characters into its line in the table is printed after 37. Continuation lines get the same
      // four and stay aligned.
      text += "    ";
      // The piece brings its own line feed, so none is added. A last line without one would run
      // into whatever is appended next.
      text += rest.substr(0, end);
      // end lies between 1 and rest.size(), so the view gets shorter on each pass and is not cut
      // beyond its end, which remove_prefix does not allow.
      rest.remove_prefix(end);
    }
  }
  // Makes the blank line before "Script examples", as the last family has already ended its own
  // line.
  text += '\n';
  text += kTail;
  return text;
}

}  // namespace oa::cli
