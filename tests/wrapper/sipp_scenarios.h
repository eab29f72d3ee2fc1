#pragma once
// sipp scenario pieces shared by the wrapper tests: a callee that takes
// re-INVITEs, UPDATEs and a REFER, and in-dialog requests and answers; a
// notifier for the PBX's subscriptions; callers that are held and resumed,
// that stay until hung up, and that give up.
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace wrapper_test {

inline const std::string kHead = "<?xml version=\"1.0\"?><scenario name=\"s\">\n";

// A request sipp sends inside the dialog a received request opened.
inline std::string inDialog(const std::string& method, int cseq, const std::string& extra,
                     const std::string& contentType = "", const std::string& body = "") {
  std::string text = "<send retrans=\"500\"><![CDATA[\n" + method +
                     " [next_url] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                     "From: <sip:peer@127.0.0.1>;tag=[pid]SIPpTag01[call_number]\nTo:[$from]\n"
                     "Call-ID: [call_id]\n[routes]\nCSeq: " + std::to_string(cseq) + " " + method +
                     "\nContact: <sip:peer@[local_ip]:[local_port]>\nMax-Forwards: 70\n" + extra;
  if (body.empty()) return text + "Content-Length: 0\n\n]]></send>\n";
  return text + "Content-Type: " + contentType + "\nContent-Length: [len]\n\n" + body + "]]></send>\n";
}

// A NOTIFY of a REFER's subscription and its 200. The proxy's workers may
// pass it on before the 202 to the REFER; the engine then refuses it with
// 491 (request pending), and it is sent again, as a notifier would, with
// the next CSeq: callers leave that number free.
inline std::string referNotify(int cseq, const std::string& state, const std::string& fragment) {
  const std::string extra = "Event: refer\nSubscription-State: " + state + "\n";
  const std::string again = "notify" + std::to_string(cseq) + "again";
  const std::string done = "notify" + std::to_string(cseq) + "done";
  return inDialog("NOTIFY", cseq, extra, "message/sipfrag", fragment) +
         "<recv response=\"491\" optional=\"true\" next=\"" + again + "\"/>\n"
         "<recv response=\"200\" next=\"" + done + "\"/>\n"
         "<label id=\"" + again + "\"/>\n<pause milliseconds=\"200\"/>\n" +
         inDialog("NOTIFY", cseq + 1, extra, "message/sipfrag", fragment) +
         "<recv response=\"200\"/>\n<label id=\"" + done + "\"/>\n";
}

// An ereg element alone, to sit in an action list.
inline std::string check(const std::string& name, const std::string& pattern) {
  return "<ereg regexp=\"" + pattern + "\" search_in=\"msg\" check_it=\"true\" assign_to=\"" + name + "\"/>";
}

// The received request's From (the engine's side) becomes To of our requests.
inline std::string recvOpening(const std::string& method, const std::string& extra = "") {
  return "<recv request=\"" + method + "\" rrs=\"true\"><action><ereg regexp=\".*\" search_in=\"hdr\" "
         "header=\"From:\" assign_to=\"from\"/>" + extra + "</action></recv>\n";
}

inline std::string okInDialog(const std::string& extra = "") {
  return "<send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n"
         "[last_CSeq:]\nContact: <sip:peer@[local_ip]:[local_port]>\n" + extra +
         "Content-Length: 0\n\n]]></send>\n";
}

inline std::string okWithTag(const std::string& extra) {
  return "<send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]SIPpTag01[call_number]\n"
         "[last_Call-ID:]\n[last_CSeq:]\n[last_Record-Route:]\nContact: <sip:peer@[local_ip]:[local_port]>\n" +
         extra + "Content-Length: 0\n\n]]></send>\n";
}

// A call answered by sipp that takes re-INVITEs and UPDATEs until the BYE;
// a REFER (checked by referChecks) is answered by 202 and the referTail;
// openingActions run on the INVITE.
inline std::string callee(int rtpPort, const std::string& referChecks = "", const std::string& referTail = "",
                   const std::string& references = "", const std::string& openingActions = "") {
  const std::string reinviteOk =
      "<send retrans=\"500\"><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n"
      "[last_Call-ID:]\n[last_CSeq:]\nContact: <sip:peer@[local_ip]:[local_port]>\n"
      "Content-Type: application/sdp\nContent-Length: [len]\n\n" + sdp(rtpPort, "sendrecv") + "]]></send>\n";
  const std::string accepted =
      "<send><![CDATA[\nSIP/2.0 202 Accepted\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n"
      "[last_CSeq:]\nContact: <sip:peer@[local_ip]:[local_port]>\nContent-Length: 0\n\n]]></send>\n";
  return kHead + recvOpening("INVITE", openingActions) + answer("180 Ringing") + answer("200 OK", sdp(rtpPort, "sendrecv")) +
         "<recv request=\"ACK\"/>\n"
         "<label id=\"1\"/>\n<recv request=\"INVITE\" optional=\"true\" next=\"2\"/>\n"
         "<recv request=\"UPDATE\" optional=\"true\" next=\"3\"/>\n"
         "<recv request=\"REFER\" optional=\"true\" next=\"5\"><action>" + referChecks + "</action></recv>\n"
         "<recv request=\"BYE\" next=\"4\"/>\n"
         "<label id=\"2\"/>\n" + reinviteOk + "<recv request=\"ACK\" next=\"1\"/>\n"
         "<label id=\"3\"/>\n" + okInDialog() + "<nop next=\"1\"/>\n"
         "<label id=\"5\"/>\n" + accepted + referTail + "<nop next=\"1\"/>\n"
         "<label id=\"4\"/>\n" + okInDialog() + "<Reference variables=\"from" + references + "\"/></scenario>\n";
}

// Bob calls the user through the proxy (Subject "incoming test"), takes 180
// and 200, acknowledges, and hangs up 300 ms later. The proxy forwards the
// 180 and the 200 from different processes, so over UDP the 200 may come
// first, and then the proxy forwards no 180 after it (a provisional answer
// behind the final one): the 200 alone is taken.
inline std::string caller(const std::string& user, int proxyPort, int rtpPort) {
  const std::string invite =
      "<send retrans=\"500\"><![CDATA[\nINVITE sip:" + user + "@127.0.0.1:" + std::to_string(proxyPort) +
      " SIP/2.0\nVia: SIP/2.0/UDP [local_ip]:[local_port];branch=[branch]\n"
      "From: \"Bob\" <sip:bob@127.0.0.1>;tag=[pid]SIPpTag00[call_number]\n"
      "To: <sip:" + user + "@127.0.0.1>\nCall-ID: [call_id]\nCSeq: 1 INVITE\n"
      "Contact: <sip:bob@[local_ip]:[local_port]>\nMax-Forwards: 70\nSubject: incoming test\n"
      "Content-Type: application/sdp\nContent-Length: [len]\n\n" + sdp(rtpPort, "sendrecv") +
      "]]></send>\n";
  const std::string inDialog =
      " [next_url] SIP/2.0\nVia: SIP/2.0/UDP [local_ip]:[local_port];branch=[branch]\n"
      "[last_From:]\n[last_To:]\nCall-ID: [call_id]\n[routes]\n";
  const std::string ack =
      "<send><![CDATA[\nACK" + inDialog + "CSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n";
  return "<?xml version=\"1.0\"?><scenario name=\"uac\">\n" + invite +
         "<recv response=\"100\" optional=\"true\"/>\n"
         "<recv response=\"200\" optional=\"true\" rrs=\"true\" next=\"70\"/>\n<recv response=\"180\"/>\n"
         "<recv response=\"200\" rrs=\"true\"/>\n" + ack + "<nop next=\"71\"/>\n"
         "<label id=\"70\"/>\n" + ack + "<label id=\"71\"/>\n"
         "<pause milliseconds=\"300\"/>\n"
         "<send retrans=\"500\"><![CDATA[\nBYE" + inDialog +
         "CSeq: 2 BYE\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
         "<recv response=\"200\"/>\n</scenario>\n";
}

// Answers one call and checks what the caller's window does with it: the
// hold (a=sendonly, answered recvonly), the resume (no one-way direction)
// and the BYE. The RTP side is `rtpPort` (an RtpSink sees the DTMF events).
inline std::string heldCallee(int rtpPort) {
  return kHead + "<recv request=\"INVITE\"/>\n" + answer("180 Ringing") + answer("200 OK", sdp(rtpPort, "sendrecv")) +
         "<recv request=\"ACK\"/>\n"
         "<recv request=\"INVITE\">" + ereg("held", "a=sendonly") + "</recv>\n" +
         answer("200 OK", sdp(rtpPort, "recvonly")) + "<recv request=\"ACK\"/>\n"
         "<recv request=\"INVITE\"><action><ereg regexp=\"a=(sendonly|recvonly|inactive)\" "
         "search_in=\"msg\" check_it_inverse=\"true\" assign_to=\"resumed\"/></action></recv>\n" +
         answer("200 OK", sdp(rtpPort, "sendrecv")) + "<recv request=\"ACK\"/>\n"
         "<recv request=\"BYE\"/>\n" + answer("200 OK") + "<Reference variables=\"held,resumed\"/></scenario>\n";
}

// The INVITE of a caller "name" <sip:fromUser@127.0.0.1> to `user` through the proxy.
inline std::string callerInvite(const std::string& user, int proxyPort, int rtpPort, const std::string& name,
                                const std::string& fromUser) {
  return "<send retrans=\"500\"><![CDATA[\nINVITE sip:" + user + "@127.0.0.1:" + std::to_string(proxyPort) +
         " SIP/2.0\nVia: SIP/2.0/UDP [local_ip]:[local_port];branch=[branch]\n"
         "From: \"" + name + "\" <sip:" + fromUser + "@127.0.0.1>;tag=[pid]SIPpTag00[call_number]\n"
         "To: <sip:" + user + "@127.0.0.1>\nCall-ID: [call_id]\nCSeq: 1 INVITE\n"
         "Contact: <sip:" + fromUser + "@[local_ip]:[local_port]>\nMax-Forwards: 70\n"
         "Content-Type: application/sdp\nContent-Length: [len]\n\n" + sdp(rtpPort, "sendrecv") + "]]></send>\n";
}

// The start of a caller's own request after the answer. The callee's
// re-INVITEs turn From and To round: the caller's requests keep the
// dialog's own, the To as the 200 gave it.
inline std::string callerRequestHead(const std::string& name, const std::string& fromUser) {
  return " [next_url] SIP/2.0\nVia: SIP/2.0/UDP [local_ip]:[local_port];branch=[branch]\n"
         "From: \"" + name + "\" <sip:" + fromUser + "@127.0.0.1>;tag=[pid]SIPpTag00[call_number]\n"
         "To:[$callee]\nCall-ID: [call_id]\n[routes]\n";
}

// A call of "name" <sip:fromUser@127.0.0.1> to `user` through the proxy up to
// its ACK: the INVITE rings until answered, the answer's To is kept as
// "callee".
inline std::string answeredCall(const std::string& user, int proxyPort, int rtpPort, const std::string& name,
                                const std::string& fromUser) {
  return "<?xml version=\"1.0\"?><scenario name=\"uac\">\n" + callerInvite(user, proxyPort, rtpPort, name, fromUser) +
         "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"180\" optional=\"true\"/>\n"
         "<recv response=\"200\" rrs=\"true\"><action><ereg regexp=\".*\" search_in=\"hdr\" header=\"To:\" "
         "assign_to=\"callee\"/></action></recv>\n"
         "<send><![CDATA[\nACK" + callerRequestHead(name, fromUser) + "CSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n";
}

// The caller's 200 to a re-INVITE of the callee, with the given direction.
inline std::string callerReinviteOk(const std::string& fromUser, int rtpPort, const std::string& direction) {
  return "<send retrans=\"500\"><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n"
         "[last_Call-ID:]\n[last_CSeq:]\nContact: <sip:" + fromUser + "@[local_ip]:[local_port]>\n"
         "Content-Type: application/sdp\nContent-Length: [len]\n\n" + sdp(rtpPort, direction) + "]]></send>\n";
}

// A caller who, once answered, is held (a=sendonly) and resumed (no one-way
// direction left) by the callee, and hangs up 300 ms after the resume.
inline std::string heldCaller(const std::string& user, int proxyPort, int rtpPort, const std::string& name,
                              const std::string& fromUser) {
  return answeredCall(user, proxyPort, rtpPort, name, fromUser) +
         "<recv request=\"INVITE\">" + ereg("held", "a=sendonly") + "</recv>\n" +
         callerReinviteOk(fromUser, rtpPort, "recvonly") + "<recv request=\"ACK\"/>\n"
         "<recv request=\"INVITE\"><action><ereg regexp=\"a=(sendonly|recvonly|inactive)\" search_in=\"msg\" "
         "check_it_inverse=\"true\" assign_to=\"resumed\"/></action></recv>\n" +
         callerReinviteOk(fromUser, rtpPort, "sendrecv") + "<recv request=\"ACK\"/>\n"
         "<pause milliseconds=\"300\"/>\n<send retrans=\"500\"><![CDATA[\nBYE" + callerRequestHead(name, fromUser) +
         "CSeq: 2 BYE\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
         "<recv response=\"200\"/>\n<Reference variables=\"callee,held,resumed\"/></scenario>\n";
}

// A caller who, once answered, takes re-INVITEs until the callee hangs up.
inline std::string stayingCaller(const std::string& user, int proxyPort, int rtpPort, const std::string& name,
                                 const std::string& fromUser) {
  return answeredCall(user, proxyPort, rtpPort, name, fromUser) +
         "<label id=\"1\"/>\n<recv request=\"INVITE\" optional=\"true\" next=\"2\"/>\n"
         "<recv request=\"BYE\" next=\"3\"/>\n"
         "<label id=\"2\"/>\n" + callerReinviteOk(fromUser, rtpPort, "sendrecv") +
         "<recv request=\"ACK\" next=\"1\"/>\n"
         "<label id=\"3\"/>\n" + okInDialog() + "<Reference variables=\"callee\"/></scenario>\n";
}

// A caller that gives up: CANCEL `ringMs` after the 180, then the 487 acknowledged.
inline std::string cancellingCaller(const std::string& user, int proxyPort, int rtpPort, const std::string& name,
                                    const std::string& fromUser, int ringMs) {
  // The CANCEL and the ACK of the 487 belong to the INVITE's transaction:
  // its Via (the proxy returns it in every response) and To without tag.
  const std::string sameTransaction = "[last_Via:]\nFrom: \"" + name + "\" <sip:" + fromUser +
                                      "@127.0.0.1>;tag=[pid]SIPpTag00[call_number]\nCall-ID: [call_id]\n";
  const std::string target = "sip:" + user + "@127.0.0.1:" + std::to_string(proxyPort);
  const std::string ack = "<send><![CDATA[\nACK " + target + " SIP/2.0\n" + sameTransaction +
                          "[last_To:]\nCSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n";
  return "<?xml version=\"1.0\"?><scenario name=\"uac\">\n" + callerInvite(user, proxyPort, rtpPort, name, fromUser) +
         "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"180\"/>\n"
         "<pause milliseconds=\"" + std::to_string(ringMs) + "\"/>\n"
         "<send retrans=\"500\"><![CDATA[\nCANCEL " + target + " SIP/2.0\n" + sameTransaction +
         "To: <sip:" + user + "@127.0.0.1>\nCSeq: 1 CANCEL\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
         // The proxy's 200 to the CANCEL and the 487 it forwards leave from
         // different proxy processes: they may come in either order.
         "<recv response=\"487\" optional=\"true\" next=\"80\"/>\n"
         "<recv response=\"200\"/>\n<recv response=\"487\"/>\n" + ack + "<nop next=\"81\"/>\n"
         "<label id=\"80\"/>\n" + ack + "<recv response=\"200\"/>\n<label id=\"81\"/>\n</scenario>\n";
}

// What a notifier sends on a SUBSCRIBE that matches `pattern` (a regular
// expression on the whole request): NOTIFYs of the subscribed event, each
// after its pause (ms).
struct NotifyRule {
  std::string pattern;
  std::string contentType;
  std::vector<std::pair<int, std::string>> notifies;  // pause before, body
};

// Answers every SUBSCRIBE with 200 (ten minutes) and the NOTIFYs of the
// first rule it matches (the last rule when none does); an INVITE (a
// pick-up) is refused with 486. One sipp call per request; run it with
// "-m" the number of requests expected.
inline std::string notifier(const std::vector<NotifyRule>& rules) {
  std::string checks = "<ereg regexp=\".*\" search_in=\"hdr\" header=\"Event:\" assign_to=\"event\"/>";
  std::string jumps;
  std::string branches;
  std::string references = "from,event";
  for (std::size_t i = 0; i < rules.size(); i++) {
    const std::string var = "r" + std::to_string(i);
    const std::string label = std::to_string(10 + i);
    checks += "<ereg regexp=\"" + rules[i].pattern + "\" search_in=\"msg\" check_it=\"false\" assign_to=\"" + var + "\"/>";
    references += "," + var;
    jumps += i + 1 < rules.size() ? "<nop next=\"" + label + "\" test=\"" + var + "\"/>\n" : "<nop next=\"" + label + "\"/>\n";
    branches += "<label id=\"" + label + "\"/>\n";
    int cseq = 1;
    for (const auto& [pause, body] : rules[i].notifies) {
      if (pause > 0) branches += "<pause milliseconds=\"" + std::to_string(pause) + "\"/>\n";
      branches += inDialog("NOTIFY", cseq++, "Event:[$event]\nSubscription-State: active;expires=600\n",
                           rules[i].contentType, body) +
                  "<recv response=\"200\"/>\n";
    }
    branches += "<nop next=\"99\"/>\n";
  }
  return kHead + "<recv request=\"INVITE\" optional=\"true\" next=\"90\"/>\n" + recvOpening("SUBSCRIBE", checks) +
         okWithTag("Expires: 600\n") + jumps + branches + "<label id=\"90\"/>\n" + answer("486 Busy Here") +
         "<recv request=\"ACK\"/>\n<label id=\"99\"/>\n<Reference variables=\"" + references + "\"/></scenario>\n";
}

// A dialog-info document of one dialog (no dialog when `state` is empty).
inline std::string dialogInfo(const std::string& entity, const std::string& state, const std::string& extra = "") {
  std::string text = "<?xml version=\"1.0\"?><dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"1\" "
                     "state=\"full\" entity=\"" + entity + "\">";
  if (!state.empty()) {
    text += "<dialog id=\"d1\" call-id=\"pbx-call-1\" local-tag=\"L1\" remote-tag=\"R1\" direction=\"recipient\">"
            "<state>" + state + "</state>" + extra + "</dialog>";
  }
  return text + "</dialog-info>";
}

}  // namespace wrapper_test
