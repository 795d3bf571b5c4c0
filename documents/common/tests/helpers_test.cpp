// The reply and encoding helpers, as tables of cases.
#include <gtest/gtest.h>

#include "documents/common/failures.h"
#include "documents/common/transport.h"

namespace {

TEST(UrlEncode, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"a b", "a+b"},
      {"@*-._", "@*-._"},
      {"AZaz09", "AZaz09"},
      {"~", "%7E"},
      {"/", "%2F"},
      {"\t", "%09"},
      {"\r\n", "%0D%0A"},
      {"日", "%93%FA"},
      {"ア", "%83%41"},  // the trail byte 0x41 is escaped although it is the letter A
      {"ｱ", "%B1"},      // half-width kana: one byte, not a lead byte
      {"ソ", "%83%5C"},  // trail byte "\"
      {"😀", "%3F"},     // no CP932 form: "?" first, then encoded
      {"総務 課&x=1", "%91%8D%96%B1+%89%DB%26x%3D1"},
      {"①", "%87%40"},  // NEC special character, lead byte 0x87
      {"髙", "%FB%FC"},  // IBM extension: lead 0xFB is outside the double-byte ranges
  };
  for (const auto& c : cases) EXPECT_EQ(docs::UrlEncode(c.in), c.out) << c.in;
}

TEST(OrgQuery, HeadThenParametersInOrder) {
  EXPECT_EQ(docs::OrgQuery("101", "0"), "ReqNo=101&DBFlg=0");
  EXPECT_EQ(docs::OrgQuery("207", "1", {{"Group_cd", "0001"}, {"User_cd", "u1"}}),
            "ReqNo=207&DBFlg=1&Group_cd=0001&User_cd=u1");
}

TEST(IsErrorReply, TheReplyBeginsWithTheCodeCaseSensitive) {
  EXPECT_TRUE(docs::IsErrorReply("ERROR:DBOPEN"));
  EXPECT_TRUE(docs::IsErrorReply("ERROR:DBSELECTERROR:DBCLOSE"));
  EXPECT_FALSE(docs::IsErrorReply("error:x"));
  EXPECT_FALSE(docs::IsErrorReply(""));
  EXPECT_FALSE(docs::IsErrorReply("OK"));
  // Stored names are data wherever they stand in a list.
  EXPECT_FALSE(docs::IsErrorReply("0007,0001,ERROR:対策室,,1"));
  EXPECT_FALSE(docs::IsErrorReply(" ERROR:x"));
}

// A reply of another form than the request's records is another program's, not data; a
// failure, an empty list and whole records of the layout stay as they came.
TEST(ReplyForm, WholeRecordsOfTheLayoutOrNotThisService) {
  const std::string foreign = "ERROR:-12152";
  struct Case {
    std::string reply;
    std::string_view layout;
    bool oneRecord;
    bool passes;
  } cases[] = {
      // As the service writes them.
      {"", "cct", false, true},  // no rows
      {"ERROR:DBOPEN", "cct", false, true},
      {"ERROR:INVALIDPARAMETER:User_cd\r\nholds a blank", "cct", true, true},
      {"0001,0000,総務部", "cct", false, true},
      {"0001,0000,", "cct", false, true},  // an empty last field
      {"0000,9999,本庁,0001,0000,総務部，人事", "cct", false, true},
      {"0001  ,0000,総務部", "cct", false, true},  // a code padded to its width
      {"伊藤 花子,u002,0,,ito@example.jp,20150401,20200331", "tccctcc", false, true},
      {"C0FFC0,1,1,0,1,Webメール,9,1,メール，旧,4", "ttttftnftn", true, true},
      {",,,,,,,", "cttcctcc", true, true},  // no such row: as many empty values
      {"127.0.0.1:8080,/share,C0C0C0,FFFFFF,FFFFFF", "ctccc", true, true},
      {"a[1],\"q\",総務部,<b>,{c},課", "cct", false, true},  // ids may hold quotes and brackets
      // Not whole records, or not one.
      {"hello", "cct", false, false},
      {"0001,0000", "cct", false, false},
      {"0001,0000,総務部,0002", "cct", false, false},
      {"", "cttcctcc", true, false},
      {"0001,0000,a,0002,0001,b", "cct", true, false},
      // Fields that are no codes, flags or numbers.
      {"Not Found, sorry,x", "cct", false, false},
      {"404 page not found,0,x", "cct", false, false},
      {"C0FFC0,1,1,0,yes,Webメール,9,1,メール,4", "ttttftnftn", true, false},
      {"C0FFC0,1,1,0,1,Webメール,,1,メール,4", "ttttftnftn", true, false},
      {"0001,00\u300000,総務部", "cct", false, false},  // a full-width blank
      // Texts of other forms.
      {"0001,0000,総務部\r\n0002,0000,人事部", "cct", false, false},
      {"0001,0000,総務部\n", "cct", false, false},
      {"[\"a\",1,\"b\",2,\"c\",3]", "tctttc", false, false},
      {" {\"a\":[1,2,3,4,5,6,7,8,9,10,11,12,13]} ", "tctttc", false, false},
      {"{\"a\":1,b:2,\"c\":3}", "tct", false, false},
      {"<b>a</b>,b,<i>c</i>", "tct", false, false},
      {"HTTP/1.1 404 Not Found,b,c", "tct", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const std::string checked = c.oneRecord ? docs::CheckRecord(c.reply, c.layout)
                                            : docs::CheckRecords(c.reply, c.layout);
    EXPECT_EQ(checked, c.passes ? c.reply : foreign);
  }
}

std::vector<std::string> AllTokens(std::string text, std::string& last) {
  std::vector<std::string> out;
  while (docs::GetToken(text, last, ',')) out.push_back(last);
  return out;
}

// The failures a user cannot read from the code get words first and keep the code after them;
// every other reply stays as it came.
TEST(ReplyInWords, Table) {
  struct Case {
    std::string reply, server, words;  // words "" : the reply alone
  } cases[] = {
      {"ERROR:-4", "127.0.0.1:8080",
       "サーバー 127.0.0.1:8080 が応答しません（サービスが止まっているか、アドレスが違います）。"},
      {"ERROR:-4", "gw", "サーバー gw:80 が応答しません（サービスが止まっているか、アドレスが違います）。"},
      {"ERROR:-12152", "gw:81",
       "サーバー gw:81 の応答はこのサービスのものではありません（アドレスかポート番号が違います。"
       "別のプログラムか別の Web サーバーがそこで動いています）。"},
      {"ERROR:-12002", "gw:81",
       "サーバー gw:81 から時間内に応答がありませんでした（接続は 10 秒、応答は 60 秒まで待ちます）。"},
      {"ERROR:-12017", "gw:81",
       "サーバー gw:81 の応答が上限（64 MB）を超えたか、操作が取り消されたため、中断しました。"},
      {"ERROR:-2", "gw:x", "サーバーのアドレス「gw:x」が正しくないため、接続できません。"},
      {"ERROR:HTTP 404", "gw:81",
       "サーバー gw:81 にそのページがありません（HTTP 404）。ページのアドレスが違うか、そのポートでは"
       "別のWeb サーバーが動いています。ページのアドレスは http://HOST:PORT/asp/admin/orgshift/"
       "DOCMAIN.VBD の形です。"},
      {"ERROR:HTTP 500", "gw:81", "サーバー gw:81 がデータではなくエラー（HTTP 500）を返しました。"},
      {"ERROR:-3", "gw:81",
       "サーバー gw:81 への要求を作れませんでした（ページのアドレスが正しくありません。"
       "http://HOST:PORT/asp/admin/orgshift/DOCMAIN.VBD の形です）。"},
      {"ERROR:LOGIN", "gw:81",
       "ユーザー ID かパスワードが違います（失敗が続いたときは、しばらくの間ログインできません）。"},
      {"ERROR:SESSIONCHECK", "gw:81",
       "サーバー gw:81 が要求を受け付けませんでした。ログインが終わっているか（ログアウト、サービス"
       "の再起動、時間切れ）、この操作の権限がありません（組織の変更には今日有効な ADMN の所属が要"
       "ります）。"},
      {"ERROR:LASTADMIN\r\n", "gw:81",
       "最後の管理者は削除できません。この変更で、ログインできる ADMN（システム管理者）の所属ユー"
       "ザーがいない日ができる（または早まる）ため、変更しませんでした。"},
      {"ERROR:DBOPEN", "gw:81",
       "サーバー gw:81 のデータベースに接続できません（データベースのサーバーが止まっているか、"
       "応答しません）。データベースを起動してから、もう一度操作してください。"},
      {"ERROR:DBCOMMITUNKNOWN[Com_funCommitTrans]エラー番号 113 [08S01] the commit's outcome is "
       "unknown", "gw:81",
       "サーバー gw:81 のデータベースから変更の確定の結果が返りませんでした。変更は保存されている"
       "かもしれません。最新の内容を読み込み直して確かめてから、必要なら操作し直してください。"},
      {"ERROR:DBCOMMIT[Com_funCommitTrans]エラー番号 1 refused", "gw:81", ""},
      {"ERROR:DBLOGIN", "gw:81",
       "サーバー gw:81 のデータベースはログインを拒みました（データベースのサーバーは動いています。"
       "サービスの接続に使うユーザーかパスワードが違うか、接続数が上限です）。"
       "サービスの管理者に連絡してください。"},
      {"ERROR:DBSELECT", "gw:81", ""},
      {"ERROR:INVALIDPARAMETER:User_cd\r\nholds a blank", "gw:81", ""},
      {"OK ERROR:-4", "gw:81", ""},  // a code inside other text is not this failure
      {"", "gw:81", ""},
  };
  for (const auto& c : cases) {
    const std::string expected = c.words.empty() ? c.reply : c.words + "\r\n" + c.reply;
    EXPECT_EQ(docs::ReplyInWords(c.reply, c.server), expected) << c.reply;
    EXPECT_EQ(docs::FailureText("削除でエラーが発生しました", c.reply, c.server),
              "削除でエラーが発生しました\r\n" + expected);
  }
  EXPECT_TRUE(docs::IsSessionRefused("ERROR:SESSIONCHECK"));
  EXPECT_TRUE(docs::IsSessionRefused("ERROR:SESSIONCHECK\r\n"));
  EXPECT_FALSE(docs::IsSessionRefused("ERROR:DBOPEN"));
  EXPECT_FALSE(docs::IsSessionRefused("0000,9999,ERROR:SESSIONCHECK"));
  // A document that names its own page is given as the example of its own address.
  docs::SetPageForm("/asp/folder2/filedrop.vbd");
  for (const char* code : {"ERROR:-3", "ERROR:HTTP 404"}) {
    const std::string words = docs::ReplyInWords(code, "gw:81");
    EXPECT_NE(words.find("http://HOST:PORT/asp/folder2/filedrop.vbd の形です"), std::string::npos)
        << words;
  }
  docs::SetPageForm("/asp/admin/orgshift/DOCMAIN.VBD");
}

TEST(GetToken, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  } cases[] = {
      {"a,b", {"a", "b"}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a"}},
      {",a", {"", "a"}},
      {"", {}},
      {"総務部,0001", {"総務部", "0001"}},
  };
  for (const auto& c : cases) {
    std::string last = "kept";
    EXPECT_EQ(AllTokens(c.text, last), c.tokens) << c.text;
    // After the last token the variable keeps it (or its old value when there was none).
    EXPECT_EQ(last, c.tokens.empty() ? "kept" : c.tokens.back()) << c.text;
    // The reader that walks a reply by position takes the same tokens, the same way.
    docs::TokenReader reader(c.text);
    std::vector<std::string> read;
    std::string token = "kept";
    while (reader.Next(token)) read.push_back(token);
    EXPECT_EQ(read, c.tokens) << c.text;
    EXPECT_EQ(token, last) << c.text;
    EXPECT_TRUE(reader.AtEnd());
  }
  // A token longer than 16-bit positions allow is cut to its first 32,766 characters; the
  // next token is unaffected.
  const std::string longName(40000, 'x'), longKanji = [] {
    std::string k;
    for (int i = 0; i < 40000; ++i) k += "課";
    return k;
  }();
  const std::string hugeText = longName + "," + longKanji + ",0001";
  docs::TokenReader huge(hugeText);
  std::string cutToken;
  ASSERT_TRUE(huge.Next(cutToken));
  EXPECT_EQ(cutToken, longName.substr(0, 32766));
  ASSERT_TRUE(huge.Next(cutToken));
  EXPECT_EQ(cutToken, longKanji.substr(0, 32766 * 3));
  ASSERT_TRUE(huge.Next(cutToken));
  EXPECT_EQ(cutToken, "0001");
  // A record of a fixed number of tokens: missing ones keep their values, and the result says
  // whether the record's last token was there.
  docs::TokenReader record("a,b,c,d");
  std::array<std::string, 3> t{"x", "x", "x"};
  EXPECT_TRUE(record.Next(t));
  EXPECT_EQ(t, (std::array<std::string, 3>{"a", "b", "c"}));
  EXPECT_FALSE(record.Next(t));
  EXPECT_EQ(t, (std::array<std::string, 3>{"d", "b", "c"}));
  std::string rest = "x/y";
  std::string tok;
  ASSERT_TRUE(docs::GetToken(rest, tok, '/'));
  EXPECT_EQ(tok, "x");
  EXPECT_EQ(rest, "y");
}

TEST(SplitS, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> before, after;
  } cases[] = {
      {"/01/02/", {}, {"", "01", "02"}},
      {"01", {}, {"01"}},
      {"a//b", {}, {"a", "", "b"}},
      {"", {"kept"}, {"kept"}},  // an empty text leaves the array as it was
      {"x", {"a", "b", "c"}, {"x"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> r = c.before;
    docs::SplitS(c.text, "/", r);
    EXPECT_EQ(r, c.after) << c.text;
  }
}

TEST(InStrRev, Table) {
  using O = std::optional<std::string>;
  struct Case {
    O text, sought;
    long start;
    int compare;
    std::optional<long> result;
  } cases[] = {
      {"a/b/c", "/", -1, 0, 4},
      {"a/b/c", "/", 3, 0, 2},
      {"a/b/c", "/", 4, 0, 4},
      {"a/b/c", "/", 99, 0, 4},
      {"", "/", -1, 0, 0},
      {"abc", "", 2, 0, 2},
      {std::nullopt, "/", -1, 0, std::nullopt},
      {"abc", std::nullopt, -1, 0, std::nullopt},
      {"/x/asp/y/ASP/z", "asp/", -1, 0, 4},
      {"/x/asp/y/ASP/z", "asp/", -1, 1, 10},
      {"/aaa", "aa", -1, 0, 3},
      {"本庁/総務部/課", "/", -1, 0, 7},  // counted in characters, not bytes
      {"abc", "x", -1, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(docs::InStrRev(c.text, c.sought, c.start, c.compare), c.result)
        << c.text.value_or("<null>") << " / " << c.sought.value_or("<null>") << " " << c.start;
  }
}

}  // namespace
