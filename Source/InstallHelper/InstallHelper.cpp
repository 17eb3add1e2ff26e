// Qor-InstallHelper: reports one install or uninstall event, when the user agreed to it, to the web-analytics
// service (one tracking-image GET) and to the statistics server (a form POST, after a successful install preceded
// by the machine's profile). The first-run setup runs it with "install-begin", "install-success" and
// "install-failure", the user-data uninstaller with "uninstall-begin" and "uninstall-success". Failures are logged
// and change nothing.

#include <sys/random.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include <QBuffer>
#include <QGuiApplication>
#include <QLocale>
#include <QScreen>

#include "Common/Config.h"
#include "Common/HttpMessage.h"
#include "Common/HttpsClient.h"
#include "Common/Logger.h"
#include "Common/UserSettings.h"
#include "Core/Shared/PlistPath.h"
#include "InstallHelper/InstallStatistics.h"
#include "Platform/Constants.h"

namespace {

using namespace InstallStatistics;

// Set once in main before the first report and freed after the last. FrameBufferNode hands out
// nodes inside it, so it must outlive every use of them.
plist_t GAEProductConfig = nullptr;  // the preferences, or null

// The caller owns the dictionary and frees it with plist_free. The read flag and the error text
// are dropped here, so callers can only test for null.
plist_t LoadDictionary(const char* file) {
    bool readFailed = false;
    std::string error;
    return PlistReadDictionary(Qor::StandardizePath(file), &readFailed, &error);
}

// Needs the QGuiApplication that main creates before the first report. Qt gives the size in
// device-independent pixels, so a desktop scaled by two can report a 3840 by 2160 panel as
// "1920x1080".
std::string ScreenSize() {
    // Only a real display has a screen worth reporting; the fallback platforms invent one.
    const QString platform = QGuiApplication::platformName();
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr || (platform != QLatin1String("xcb") && platform != QLatin1String("wayland"))) return "0x0";
    return std::to_string(screen->size().width()) + "x" + std::to_string(screen->size().height());
}

// Qt's form is language and territory, such as "en_US". The analytics query gets it as it is, the
// machine profile passes it through Culture first.
std::string Locale() { return QLocale::system().name().toStdString(); }

// The Guests/Android/FrameBuffer/0 node of the preferences, logging the first missing step for function.
plist_t FrameBufferNode(const char* function) {
    plist_t node = GAEProductConfig;
    if (node == nullptr) {
        LoggerPrint("%s: no object for Guests", function);
        return nullptr;
    }
    // "0" is a dictionary key here, not an array index. With Guests and Android present but no
    // FrameBuffer, the log names FrameBuffer and the walk ends. The node returned is borrowed from
    // the preferences and must not be freed.
    for (const char* key : {"Guests", "Android", "FrameBuffer", "0"}) {
        plist_t next = plist_dict_get_item(node, key);
        if (next == nullptr || plist_get_node_type(next) != PLIST_DICT) {
            LoggerPrint("%s: no object for %s", function, key);
            return nullptr;
        }
        node = next;
    }
    return node;
}

// A missing node gives kError, while a missing number falls back to 0: a Width of 1280 without a
// Height becomes "1280x0".
std::string GAEOrvantaResolution() {
    plist_t node = FrameBufferNode("GAEOrvantaResolution");
    if (node == nullptr) return kError;
    return std::to_string(ConfigGetInt(node, "Width", 0)) + "x" + std::to_string(ConfigGetInt(node, "Height", 0));
}

// kError stands both for a missing node and for a missing GlMode entry.
std::string GAEGlMode() {
    plist_t node = FrameBufferNode("GAEGlMode");
    if (node == nullptr) return kError;
    return ConfigGetString(node, "GlMode", QString::fromLatin1(kError)).toStdString();
}

// Status 0 means that no HTTP answer came, so the transport error is logged. Any other status, an
// HTTP error such as 404 included, is logged under label by its reason phrase.
void LogAnswer(const char* label, const char* failure, const HttpsReply& reply) {
    if (reply.status == 0) {
        LoggerPrint("%s: %s", failure, reply.error.toUtf8().constData());
    } else {
        LoggerPrint("%s: %s", label, HttpReasonPhrase(reply.status));
    }
}

void AnalyticsEvent(const Event& event) {
    const QString server = UserSettingsService(kServiceAnalyticsServer);
    if (server.isEmpty()) return;  // no analytics service is set up
    AnalyticsInput input;
    input.statisticsServer = UserSettingsService(kServiceStatisticsServer).toStdString();
    input.account = UserSettingsService(kServiceAnalyticsAccount).toStdString();
    input.locale = Locale();
    input.screen = ScreenSize();
    input.osName = OsPrettyName();
    // Only the analytics query gets this substitute; the machine profile sends kError unchanged.
    if (input.osName == kError) input.osName = "UnknownLinux";
    input.now = static_cast<long long>(time(nullptr));
    // Depends on SeedRandom having run, otherwise each run would draw the same sequence.
    input.random = [] { return rand(); };
    // Strict mode makes a malformed address invalid instead of letting Qt repair it. The event is
    // then dropped here, but main still reports it to the statistics server.
    const QUrl url(server + QStringLiteral("/__utm.gif?") + QString::fromStdString(AnalyticsQuery(input, event)),
                   QUrl::StrictMode);
    if (!url.isValid()) {
        LoggerPrint("Cannot build analytics request");
        return;
    }
    HttpsRequest request;
    request.url = url;
    request.headers = {{"User-Agent", QByteArray::fromStdString(AnalyticsUserAgent())}};
    request.caFile = UserSettingsService(kServiceCAFile);
    LogAnswer("GA", "Cannot connect to GA", HttpsSend(request));
}

// The path is appended directly to the configured server address, so it has to bring its own
// leading slash.
HttpsReply AppEnginePost(const char* path, const std::string& guid, const std::string& body) {
    QByteArray content = QByteArray::fromStdString(body);
    // The buffer reads from content without copying it, and the request holds only a pointer to
    // the buffer. Both must stay alive until HttpsSend returns.
    QBuffer device(&content);
    device.open(QIODevice::ReadOnly);
    HttpsRequest request;
    request.method = "POST";
    request.url = QUrl(UserSettingsService(kServiceStatisticsServer) + QLatin1String(path));
    request.headers = {{"User-Agent", QByteArray("Tervalonix/") + kVersion + "/" + QByteArray::fromStdString(guid) + " gzip"},
                       {"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = &device;
    request.caFile = UserSettingsService(kServiceCAFile);
    return HttpsSend(request);
}

void AppEngineSystemInfo(const std::string& guid) {
    const Pairs pairs = {
        {"p", ProcessorBrand()},
        {"nop", PhysicalCoreCount()},
        {"g", GraphicsModels()},
        {"gd", KernelRelease()},
        {"o", OsPrettyName()},
        {"sr", ScreenSize()},
        {"txtr", GAEOrvantaResolution()},
        {"dnv", "none"},
        {"osl", Culture(Locale())},
        {"oem_info", MachineModel()},
        {"ram", MemoryMiB()},
        {"glmode", GAEGlMode()},
    };
    // Only the values are encoded; the keys go out as written, in the order above.
    Pairs encoded;
    for (const auto& [key, value] : pairs) encoded.emplace_back(key, FormBase64(value));
    LogAnswer("GAE-SI", "Cannot connect to GAE", AppEnginePost("/stats/systeminfostats", guid, JoinPairs(encoded)));
}

// Type and status are put into the form body unencoded, so the event table must hold only text
// that needs no escaping.
void AppEngineEvent(const Event& event, const std::string& guid) {
    const std::string body = std::string("install_type=") + event.type + "&install_status=" + event.status;
    LogAnswer("GAE-IS", "Cannot connect to GAE", AppEnginePost("/stats/txinstallstats", guid, body));
}

void SeedRandom() {
    unsigned seed = 0;
    // A failure returns -1, which the comparison with the unsigned size also treats as a mismatch.
    // The process id keeps two helpers started in the same second from sharing a seed.
    if (getrandom(&seed, sizeof seed, 0) != sizeof seed) seed = static_cast<unsigned>(time(nullptr)) ^ getpid();
    srand(seed);
}

}  // namespace

int main(int argc, char** argv) {
    Qor::IgnoreInfoSignal();
    SeedRandom();
    LoggerInit(Qor::kSetupLogName);
    LoggerPrint("Using version %s", kVersion);
    plist_t guidList = LoadDictionary(Qor::kGuidFile);
    if (guidList == nullptr) LoggerDie("Cannot load GUID plist");
    // The result holds its own copy of the string, so the dictionary can be freed before guid is
    // used.
    const std::optional<std::string> guid = PlistStringValue(plist_dict_get_item(guidList, Qor::kGuidKey));
    plist_free(guidList);
    if (!guid) LoggerDie("Cannot get GUID");
    LoggerPrint("Using GUID %s", guid->c_str());

    if (argc == 2) LoggerPrint("Command: %s", argv[1]);
    // Exactly one argument is accepted. With none, several or an unknown name, the helper ends
    // with 0 and sends nothing.
    const Event* event = argc == 2 ? FindEvent(argv[1]) : nullptr;
    if (event == nullptr) {
        LoggerFini();
        return 0;
    }
    UserSettingsInit();
    // Must stay ahead of every request, since this is where the user's consent is checked.
    if (!UserSettingsSendStatistics()) {
        LoggerPrint("Statistics are off");
        LoggerFini();
        return 0;
    }
    GAEProductConfig = LoadDictionary(Qor::kPreferencesFile);
    // Not fatal: the guest resolution and the GL mode are then reported as kError.
    if (GAEProductConfig == nullptr) LoggerPrint("Cannot get product config");

    // The screen is read from the desktop when one is reachable; without one the helper still runs.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb;wayland;offscreen");
    // Qt chooses its platform in this constructor, so the variable has to be set before it. If the
    // choice falls to offscreen, ScreenSize reports "0x0".
    QGuiApplication application(argc, argv);

    AnalyticsEvent(*event);
    if (event->systemInfo) AppEngineSystemInfo(*guid);
    AppEngineEvent(*event, *guid);
    if (GAEProductConfig != nullptr) plist_free(GAEProductConfig);
    LoggerFini();
    return 0;
}
