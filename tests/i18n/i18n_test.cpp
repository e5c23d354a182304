// Every finished program run under a German and a Japanese locale: what it
// shows a person (help pages, option errors, its first log records) comes
// from the catalog of that language.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace {

using namespace std::chrono_literals;

struct ProgramRun {
  const char* name;  // test name
  std::vector<std::string> argv;  // argv[0] names the program; "$DIR" stands for a scratch directory
  std::string stdin_text;
  int code;  // expected exit code; -1: the program keeps running and is stopped
  bool fullDisk;  // run under a file-size limit of 512 bytes
  std::vector<std::string> de;  // texts the output must hold under de_DE.UTF-8
  std::vector<std::string> ja;  // and under ja_JP.UTF-8
};

class Translated : public ::testing::TestWithParam<ProgramRun> {};

TEST_P(Translated, InGermanAndJapanese) {
  const ProgramRun& run = GetParam();
  ztest::TempDir dir;
  std::vector<std::string> argv = run.argv;
  argv[0] = ztest::BinPath(argv[0]);
  for (auto& a : argv) {
    if (a == "$DIR") a = dir.path();
  }
  // A file-size limit stands in for a full disk; a write past it fails (EFBIG).
  if (run.fullDisk) argv.insert(argv.begin(), {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\""});
  for (const auto& [locale, texts] : {std::pair{"de_DE.UTF-8", &run.de}, std::pair{"ja_JP.UTF-8", &run.ja}}) {
    SCOPED_TRACE(locale);
    // The scratch directory is the working directory too, so that no program
    // picks up a settings file of the test's own directory.
    ztest::ChildOptions options{.stdin_text = run.stdin_text, .timeout = run.code < 0 ? 3s : 30s, .cwd = dir.path()};
    ztest::OverrideEnv(options, {std::string("LANG=") + locale, "LC_ALL", "KIV_LOG_FORMAT=message",
                                 "KIV_HOSTNAME=testhost", "CONSUL_HTTP_ADDR=127.0.0.1:1", "CONSUL_TOKEN",
                                 "CONSUL_TOKEN_FILE", "KIV_AMQP_URI=amqp://guest:guest@127.0.0.1:1/",
                                 "KIV_CFGFILE", "KIV_PIDFILE=" + dir.path() + "/agent.pid"});
    ztest::ChildResult r = ztest::RunChild(argv, options);
    ASSERT_EQ(r.start_error, "");
    if (run.code < 0) {
      EXPECT_TRUE(r.timed_out) << r.out << r.err;
    } else {
      EXPECT_EQ(r.exit_code, run.code) << r.out << r.err;
    }
    const std::string all = r.out + r.err;
    for (const auto& text : *texts) EXPECT_NE(all.find(text), std::string::npos) << text << "\n--- output:\n" << all;
  }
}

const std::string kBig = "{\"text\":\"" + std::string(300, 'x') + "\"}\n";

INSTANTIATE_TEST_SUITE_P(
    EveryProgram, Translated,
    ::testing::Values(
        ProgramRun{"ZolOpsHelp",
            {"zol-ops", "-h"},
            "",
            0, false,
            {"AUFRUF:\n", "zol-ops - Befehlszeilenschnittstelle für den ZOL-Betrieb\n",
             "  validate        Die Validierung der Bereitstellung durchführen\n"},
            {"使い方:\n", "zol-ops - ZOL 運用コマンドラインインターフェース\n",
             "  validate        デプロイメントの検証を実行する\n"}},
        ProgramRun{"KivUtilHelp",
            {"kiv-util", "-h"},
            "",
            2, false,
            {"Aufruf von kiv-util:\n", "Debug-Protokollierung aktivieren\n"},
            {"kiv-util の使い方:\n", "デバッグログを有効にする\n"}},
        ProgramRun{"KivConfigHelp",
            {"kiv-config", "-h"},
            "",
            2, false,
            {"Aufruf: kiv-config [flags] [command] (args)\n", "Ausführliche Ausgabe aktivieren\n"},
            {"使い方: kiv-config [flags] [command] (args)\n", "詳細出力を有効にする\n"}},
        ProgramRun{"ZolEventPubUnknownExchange",
            {"zol-event-pub", "-exchange", "zol.nowhere"},
            "",
            1, false,
            {"zol.nowhere ist ein unbekannter Exchange. Geben Sie -type an, um Ereignisse zu veröffentlichen.\n"},
            {"zol.nowhere は認識されない exchange です。イベントを発行するには -type を指定してください。\n"}},
        ProgramRun{"ZolEventSubBatchFileError",
            {"zol-event-sub", "-source", "stdin", "-raw", "-format", "json", "-array", "-batchname", "b", "-batchsize",
             "100", "-batchdir", "$DIR"},
            kBig + kBig + kBig,
            0, true,
            {"Fehler bei der Batch-Datei: write "},
            {"バッチファイルのエラー: write "}},
        ProgramRun{"ZolAlertTrackStartUp",
            {"zol-alert-track"},
            "",
            -1, false,
            {"zol-alert-track wird gestartet\n", "Warten, bis Consul und RabbitMQ verfügbar sind...\n"},
            {"zol-alert-track を起動しています\n", "Consul と RabbitMQ が利用可能になるのを待っています...\n"}},
        ProgramRun{"KivStressBadType",
            {"kiv-stress", "-type", "bogus"},
            "",
            2, false,
            {"Protokoll für Programm kiv-stress Version ", "Ungültige Option für den Testtyp angegeben\n"},
            {"プログラム kiv-stress バージョン ", "無効なテスト種別オプションが指定されました\n"}},
        ProgramRun{"KivOutlogMissingFile",
            {"kiv-outlog"},
            "",
            3, false,
            {"Die Option -file fehlt, das Programm wird beendet\n"},
            {"-file オプションがありません。プログラムを終了します\n"}},
        ProgramRun{"KivLiveDropStrayArgument",
            {"kiv-live-drop", "stray"},
            "",
            3, false,
            {"Protokoll für Serverprogramm kiv-live-drop Version ", "Ungültige Option nahe stray\n"},
            {"サーバープログラム kiv-live-drop バージョン ", "stray の付近に無効なオプションがあります\n"}},
        ProgramRun{"KivEventSweepBadSubCommand",
            {"kiv-event-sweep", "bogus"},
            "",
            3, false,
            {"Ungültiger Unterbefehl bogus für kiv-event-sweep angegeben\n",
             "Programm kiv-event-sweep mit Rückgabecode 3 beendet\n"},
            {"kiv-event-sweep に無効なサブコマンド bogus が指定されました\n",
             "プログラム kiv-event-sweep はリターンコード 3 で終了しました\n"}},
        ProgramRun{"ZolOpsValidateWithoutConsul",
            {"zol-ops", "validate", "-level", "1", "-tags", "consul"},
            "",
            2, false,
            {"Bereitstellung auf ", "Zugriff auf Consul nicht möglich: "},
            {"のデプロイメントを検証しています...\n", "Consul にアクセスできません: "}},
        // The help pages of these two are not catalog texts; their errors are.
        ProgramRun{"ZolOpsAgentBadSubCommand",
            {"zol-ops-agent", "bogus", "-local"},
            "",
            3, false,
            {"Ungültiger Unterbefehl bogus für zol-ops-agent\n"},
            {"zol-ops-agent のサブコマンド bogus は無効です\n"}},
        ProgramRun{"KivOaSegmentError",
            {"kiv-oa", "-exec", "error('bad', 0)"},
            "",
            2, false,
            {"Fehler bei der Ausführung des Abschnitts bad\n"},
            {"セグメントの実行エラー bad\n"}}),
    [](const ::testing::TestParamInfo<ProgramRun>& info) { return std::string(info.param.name); });

}  // namespace
