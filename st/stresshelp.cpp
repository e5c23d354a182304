// The long help text of kiv-stress; the option lines follow it.
namespace st {

extern const char* const kLongHelp;

const char* const kLongHelp = R"(The kiv-stress command is a simple set of stress tests that do calculations,
including recursive calculations and the creation of MD5 hash values. A little
output is written to stdout (or to the -log file) to confirm that the test is
running. The -type option selects the test and the -level option the amount of
work it does. The tests usually try to use 100 percent of a processor; the
-sleep option reduces that by sleeping a number of microseconds for every test
calculation. Random pseudo errors are produced at the parts-per-million rate
given by -errorrate; adjust it together with -level, since a higher level makes
more test operations and so more errors. Whenever a pseudo error is produced
the program's return code becomes a generated value between -minrc and -maxrc,
so that a scheduler sees the run as a check with a warning or error outcome.

The test types:
	md5fib   Fibonacci numbers by naive recursion, with an MD5 hash of a text
	         made from each selected result. The work grows quickly with the
	         level up to level 41, then linearly.
	trig     Sine and cosine sums; the work grows with the fourth power of
	         the level.
	errtest  Only pseudo-error draws: level x 1000 of them. Use it with
	         -errorrate to test how errors and return codes are handled.
	prtenv   Prints the process environment, one entry per line. Values of
	         variables whose names end in PASS, PASSWORD, PASSWD, PWD, TOKEN,
	         SECRET, KEY, CREDENTIAL, CREDENTIALS or AUTH, and passwords in
	         URIs, are shown as ********. The level has no effect.

Levels run from 9 to 5000; a level outside that range is replaced by 11 with a
warning. High levels run for a very long time (trig at level 5000 would take
years), so raise the level step by step.

Usage: kiv-stress
	[-type md5fib | trig | errtest | prtenv ]
	[-level <nn>]
	[-sleep <microseconds>]
	[-errorrate <errors per million>]
	[-errormode 'random' | 'predictable' ]
	[-showerrors]
	[-minrc -127..128 ]
	[-maxrc -127..128 ]
	[-name <tag>]
	[-log <filename> | stdout]
	[-h | -help]
	[-v | -version]
	[-quiet]
	[-debug]

Return Codes:
	ok       = 0    Program kiv-stress completed with no errors.
	warning  = 1    Program kiv-stress completed with warnings.
	critical = 2    Program kiv-stress completed with errors.
	fatal    = 3    Program kiv-stress could not complete.
	With -errorrate above 0, the code generated at the last pseudo error,
	from -minrc up to but not including -maxrc (0, 1 or 2 by default).

Examples:
	kiv-stress -type md5fib -level 50
	<time> INFO  [stress.cpp] [STR] - Program kiv-stress, Fibonacci test started
	<time> INFO  [stress.cpp] [STR] - |   MD5_of_text ----------------------- Time_Nano_36 -- Sin_36 -- Text (index fib(index mod(41))
	<time> INFO  [stress.cpp] [STR] - |   0F8D0B5D7561CEA2E5A9EA43B84B3403 -- dnlr4z876yev -- 1zc9z8 -- fib[4]: 5 5
	<time> INFO  [stress.cpp] [STR] - |   7952DAC32BD2930C6C753D4E8EFA9EBD -- dnlr4z877v0d -- 1zc9z8 -- fib[11]: 12 144
	<time> INFO  [stress.cpp] [STR] - Program kiv-stress, Fibonacci test ended

	kiv-stress -type trig -level 8
	<time> WARN  [stress.cpp] [STR] - Stress level 8 is outside range (9 to 5000), using 11
	<time> INFO  [stress.cpp] [STR] - |   Indx -- Jndx ----- TrigIncrement -- TrigAngle -----------
	<time> INFO  [stress.cpp] [STR] - |      1 -- 9317 ---- 1.6118409999998395 -- 243.07422264114678
	<time> INFO  [stress.cpp] [STR] - |      2 -- 9317 ---- 4.14456100000228 -- 6545.526859028421

	kiv-stress -type errtest -level 20 -errorrate 500 -sleep 10 ; echo $?
	<time> INFO  [stress.cpp] [STR] - |   Error: Printer on fire
	<time> WARN  [stress.cpp] [STR] - Stress program generated 9 pseudo errors
	2

	kiv-stress -type prtenv
	<time> INFO  [stress.cpp] [STR] - Print of environment follows
	<time> INFO  [stress.cpp] [STR] - |   0 HOME=/home/zol
	<time> INFO  [stress.cpp] [STR] - |   1 KIV_AMQP_URI=amqp://zol:********@broker:5672/
	<time> INFO  [stress.cpp] [STR] - End of environment print

	kiv-stress -type md5fib -level 45 -log stdout | kiv-outlog -file stress.log -ftag md5fib

Program flags:
)";

}  // namespace st
