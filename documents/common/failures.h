// What a failed request means, in the words the documents show: one table for the failures a
// user cannot read from their code alone (the transport's numbers, a refused session, the last
// administrator), used by every message box of both documents that shows a reply.
#pragma once

#include <string>

namespace docs {

// The words for a failure reply, a line break, then the reply as it came, so the code stays
// for whoever reads it out to support:
//   "サーバー 127.0.0.1:8080 が応答しません。...\r\nERROR:-4"
// A reply these words do not cover is answered as it is. strServer is where the request went
// ("host" or "host:port", as GetRequestData takes it).
std::string ReplyInWords(const std::string& reply, const std::string& strServer);

// As ReplyInWords, with only why it failed and none of the advice on what to do next: for a
// read made after a change whose outcome is open, where advice such as "do the operation
// again" would assume the change was not made.
std::string CauseInWords(const std::string& reply, const std::string& strServer);

// The operation's sentence, a line break, then ReplyInWords: the text of a failure box.
std::string FailureText(const std::string& sentence, const std::string& reply,
                        const std::string& strServer);

// The page of the running document ("/asp/..."), named in the words for a wrong page address;
// the chart's page until a document sets its own.
void SetPageForm(const std::string& page);

// True when the service refused the request's session ("ERROR:SESSIONCHECK"): the session
// ended (a logout, a restart of the service, its time ran out) or, for a change, its user is
// no administrator today.
bool IsSessionRefused(const std::string& reply);

}  // namespace docs
