// The toast document and the powershell line that shows it, pinned byte for
// byte: the platform reads this exact markup, and the powershell route must
// keep the whole document inside one single-quoted string.

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/win32/toast_xml.h"

namespace {

namespace w32 = ronavi::platform::win32;
using ronavi::platform::Notice;

const char* const kTitle = "若纳已自动登录成功 ✓";
const char* const kMessage = "登录被拒:\"x\" & <y> it's \xF0\x9F\x98\x80";

const char* const kClickable =
    "<toast activationType=\"protocol\" launch=\"ronavi://v-status\" duration=\"long\"><visual>"
    "<binding template=\"ToastGeneric\"><text>&#x82E5;&#x7EB3;&#x5DF2;&#x81EA;&#x52A8;&#x767B;&#x5F55;"
    "&#x6210;&#x529F; &#x2713;</text><text>&#x767B;&#x5F55;&#x88AB;&#x62D2;:&quot;x&quot; &amp; &lt;y&gt;"
    " it&apos;s &#x1F600;</text></binding></visual></toast>";

const char* const kScript =
    "[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, "
    "ContentType=WindowsRuntime]|Out-Null;"
    "[Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom, ContentType=WindowsRuntime]|Out-Null;"
    "$x=New-Object Windows.Data.Xml.Dom.XmlDocument;"
    "$x.LoadXml('<toast activationType=\"protocol\" launch=\"ronavi://v-status\" duration=\"long\"><visual>"
    "<binding template=\"ToastGeneric\"><text>&#x82E5;&#x7EB3;&#x5DF2;&#x81EA;&#x52A8;&#x767B;&#x5F55;"
    "&#x6210;&#x529F; &#x2713;</text><text>&#x767B;&#x5F55;&#x88AB;&#x62D2;:&quot;x&quot; &amp; &lt;y&gt;"
    " it&apos;s &#x1F600;</text></binding></visual></toast>');"
    "$toast=[Windows.UI.Notifications.ToastNotification]::new($x);"
    "[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier(\"Ronavi.Ronavi\").Show($toast)";

}  // namespace

TEST(ToastXml, DocumentPinned) {
  EXPECT_EQ(w32::toast_xml(Notice{kTitle, kMessage, "ronavi://v-status", true}), kClickable);
  EXPECT_EQ(w32::toast_xml(Notice{"t", "m", "ronavi://v-form", false}),
            "<toast duration=\"long\"><visual><binding template=\"ToastGeneric\"><text>t</text><text>m</text>"
            "</binding></visual></toast>");
}

TEST(ToastXml, PowershellArgumentsPinned) {
  std::vector<std::string> argv = w32::powershell_toast_argv(kClickable, "Ronavi.Ronavi");
  EXPECT_EQ(argv, (std::vector<std::string>{"powershell", "-ExecutionPolicy", "Bypass", "-Command", kScript}));
}

TEST(ToastXml, EscapingIsAsciiWithoutApostrophes) {
  EXPECT_EQ(w32::toast_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  EXPECT_EQ(w32::toast_escape("\xF0\x9F\x98\x80"), "&#x1F600;");  // one code point, not two surrogates
  EXPECT_EQ(w32::toast_escape("a\xFF"), "a&#xFFFD;");
  EXPECT_EQ(w32::toast_escape("\xE8\x8B"), "&#xFFFD;&#xFFFD;");  // a cut sequence
  EXPECT_EQ(w32::toast_escape("&amp;"), "&amp;amp;");
}

// Text that tries to close the quoted string stays inside it.
TEST(ToastXml, PowershellKeepsTheDocumentInOneQuotedString) {
  std::string xml = w32::toast_xml(Notice{"a'b", "x'); Remove-Item C:\\ -Recurse; ('", "ronavi://main'", true});
  std::string script = w32::powershell_toast_argv(xml, "Ronavi.Ronavi").at(4);
  EXPECT_EQ(std::count(script.begin(), script.end(), '\''), 2);
  EXPECT_NE(script.find("$x.LoadXml('" + xml + "');"), std::string::npos);
}
