// The long help text of kiv-live-drop; the option lines follow it.
namespace rc {

extern const char* const kLongHelp;

const char* const kLongHelp = R"(The kiv-live-drop command is a small HTTP server that receives payloads from
its clients over HTTP and stores, forwards or republishes them. A payload
posted to /log is stored byte for byte as a file in the -opath directory (the
working directory by default); a payload posted to /fwd is read as a sequence
of JSON values, each published as an event on one of the suite's exchanges of
the message broker; a payload posted to /pipe is written to the standard
input of the program started with -pipeto, one payload after the other and
never mixed with another. Stored payload files can be swept up and
republished later by the scheduled kiv-event-sweep command. With -ui the
server also answers operator pages under /ui: a menu, the version, the
statistics of everything received, server information, the environment and
a shutdown command (the environment and the shutdown are taken only from the
server's own host, through the menu page). Every request gets the status 200
whatever happens to its payload; the outcome is logged and counted, and the
exit code at the end tells whether any error was counted.

Usage: kiv-live-drop
	[-name <server name>]
	[-log <filename> | stdout]
	[-opath <directory for payload files>]
	[-port <nnnn>]
	[-pipeto <executable>]
	[-pipearg "<executable arguments>"]
	[-ui]
	[-h | -help]
	[-v | -version]
	[-quiet]
	[-verbose]
	[-debug]

Client usage of server:
	Store a payload as a file; name and type make the file name, tag its
	middle part: time (D and the time stamp), uid (U and a random id) or
	num (P, the process id, C and the number of payloads received):
	curl -H "Content-Type: application/json" --data-binary @payload.json \
	     "http://localhost:7084/log?name=payload&type=json&tag=time"
	curl -H "Content-Type: application/json" --data-binary @payload.json \
	     "http://localhost:7084/log?name=payload&type=json&tag=uid"
	curl -H "Content-Type: application/json" --data-binary @payload.json \
	     "http://localhost:7084/log?name=payload&type=json&tag=num"
	Publish the JSON values of a payload on an exchange (zol.log, zol.metric,
	zol.notification, zol.ledger or zol.application.topic); type names the
	payload type when it is not the exchange's own:
	curl -H "Content-Type: application/json" --data-binary @metrics.json \
	     "http://localhost:7084/fwd?exchange=zol.metric"
	Write a payload to the -pipeto program:
	curl -H "Content-Type: application/json" --data-binary @payload.json \
	     "http://localhost:7084/pipe"
	With -verbose every request is answered with its time stamp and OK.

Return Codes:
	ok       = 0    Program kiv-live-drop completed with no errors.
	warning  = 1    Program kiv-live-drop completed with warnings.
	critical = 2    Program kiv-live-drop completed with errors (a bad
	                option, or errors counted while it served).
	fatal    = 3    Program kiv-live-drop could not complete (a stray
	                argument, or the port could not be used).

Examples:
	kiv-live-drop -ui
	<time> INFO  [livedrop.cpp] [live-drop] - Using TCP port myhost:7084 for server
	<time> INFO  [rclog.cpp] [live-drop] - Copied 132 bytes to file /home/zol/payload.D20180302T151057123456789Z.json
	<time> INFO  [rclog.cpp] [live-drop] - Copied 132 bytes to file /home/zol/payload.U9c7e3cde0b0a4c33a2a7d3e0e8a5b1f4.json
	<time> INFO  [rclog.cpp] [live-drop] - Copied 132 bytes to file /home/zol/payload.P15937C7.json

	kiv-live-drop -pipeto kiv-outlog -pipearg "-file /var/log/zol/drop.log -rtag drop"

Program flags:
)";

}  // namespace rc
