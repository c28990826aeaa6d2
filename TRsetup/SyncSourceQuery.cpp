#include "SyncSourceQuery.h"

#include <DomQuery.h>

const char16_t kAccountsQuery[] = u"<wap-provisioningdoc><characteristic-query type=\"EMAIL2\"/></wap-provisioningdoc>";

const char16_t kSyncSourceQuery[] =
    u"<wap-provisioningdoc><characteristic type=\"Sync\"><characteristic-query type=\"Sources\" />"
    u"</characteristic></wap-provisioningdoc>";

namespace {

// A source (Sources/<source>) whose engine's providers hold ActiveSync's own
// mail provider with "Enabled" set to 1.
constexpr const char16_t* kMailProviderEnabled =
    u"//characteristic[@type='Sources']/characteristic[characteristic/characteristic/"
    u"characteristic[@type='Providers']/characteristic[@type='{C6D47067-6E92-480E-B0FC-4BA82182FAC7}']"
    u"[parm[@name='Enabled'][@value='1']]]";

// Any context the DOM may be served in (in-process, handler, local or remote).
constexpr DWORD kDomContext = 0x17;

}  // namespace

BOOL MailSyncEnabledInAnswer(LPCWSTR answer) {
    if (!answer) return FALSE;
    ComRef<IXMLDOMNode> node;
    return SelectNodeInText(CLSID_XMLDOMDocument, kDomContext, answer, kMailProviderEnabled, node.Receive()) == S_OK
               ? TRUE
               : FALSE;
}

HRESULT AccountInAnswer(LPCWSTR answer, const std::u16string& accountId) {
    if (!answer) return E_INVALIDARG;
    ComRef<IXMLDOMNode> node;
    // An answer that is no provisioning document tells nothing.
    HRESULT hr = SelectNodeInText(CLSID_XMLDOMDocument, kDomContext, answer, u"/wap-provisioningdoc", node.Receive());
    if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
    ComRef<IXMLDOMNode> account;
    return SelectNodeInText(CLSID_XMLDOMDocument, kDomContext, answer,
                            u"/wap-provisioningdoc/characteristic[@type='EMAIL2']/characteristic[@type='" + accountId +
                                u"']",
                            account.Receive());
}
