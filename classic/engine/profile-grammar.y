/* Grammar of the engine's profile language: a sequence of statements, line ends
 * are blanks. Every statement position accepts the error form, which reports the
 * error, drops the token it was found at and goes on with the next token.
 * The effects of the statements live in ProfileParse; this file only matches.
 */
%define api.pure full
%define api.prefix {utl_yy}
%define api.value.type {kvz::classic::UtlValue}
%lex-param {void* scanner}
%parse-param {void* scanner} {kvz::classic::ProfileParse* ps}
%define parse.error simple

%code requires {
#include "classic/engine/profile.h"
}

%code {
int utl_yylex(UTL_YYSTYPE* lval, void* scanner);
static void utl_yyerror(void*, kvz::classic::ProfileParse* ps, const char*) { ps->syntaxError(); }
}

%token T_ON T_NO T_APPEND T_BACKUPIDPREFIX T_REDOLOG_COPIES T_BATCH T_FRONTEND
%token T_BACKEND T_REPORT T_TRACE T_TRACEFILE T_TRACEMAX T_PASSWORDREQUIRED
%token T_PASSWORDGENERATE T_VORNNODE T_MAX_VERSIONS T_SESSIONS T_MAX_SESSIONS
%token T_MAX_ARCH_SESSIONS T_MAX_BACK_SESSIONS T_MAX_RESTORE_SESSIONS T_SERVER
%token T_BACKUPMGTCLASS T_ARCHIVEMGTCLASS T_CONFIG_FILE T_SORT_FILE T_WLX_SCRIPT
%token T_USE_AT T_USE_AT2 T_BACKAGENT T_MAILPROG T_RETRY T_TCPWAIT T_SNMPTRAP
%token T_LOG_SERVER T_PERF_MONITOR T_EXITONERROR T_USERPROMPT T_DPORT
%token T_RL_COMPRESSION T_MULTIPLEXING T_END T_DISKBUFFSIZE T_VORNBUFFSIZE
%token T_FSYNC T_ERROR T_DETAIL T_WARN T_FILE_RETRIES T_FILESONCONTR
%token T_ALL T_PASSWORD T_CONFIG T_SYSCALL T_DEBUG T_BACKINT T_DASH_PASSWORD
%token T_DASH_CONFIG T_DASH_SYSCALL T_DASH_DEBUG T_DASH_BACKINT
%token T_NINE_DIGITS T_NUMBER T_DOTTED T_WORD T_DIGITWORD T_PATH

%%

profile
  : statements
  ;

statements
  : %empty
  | statements statement
  ;

statement
  : T_END                                  { YYACCEPT; }
  | T_BACKUPIDPREFIX                       { ps->backupIdPrefix(nullptr); }
  | T_BACKUPIDPREFIX T_WORD                { ps->backupIdPrefix($2.text); }
  | T_REDOLOG_COPIES                       { ps->redologCopies(1); }
  | T_REDOLOG_COPIES T_NUMBER              { ps->redologCopies($2.number); }
  | T_BATCH onoff                          { ps->rs().batch = static_cast<int16_t>($2.number); }
  | T_FRONTEND names                       { ps->program(ps->rs().frontend); }
  | T_BACKEND names                        { ps->program(ps->rs().backend); }
  | T_REPORT onoffnum                      { ps->rs().reportLevel = static_cast<int16_t>($2.number); }
  | T_TRACE onoffnum                       { ps->trace($2.number, false); }
  | T_TRACE T_APPEND                       { ps->trace(1, true); }
  | T_TRACEFILE name                       { ps->traceFile(*$2.text); }
  | T_TRACEMAX                             { ps->rs().traceMax = 102400; }
  | T_TRACEMAX T_NUMBER                    { ps->rs().traceMax = $2.number; }
  | T_EXITONERROR onoffnum                 { ps->rs().exitOnError = static_cast<int16_t>($2.number); }
  | T_USERPROMPT onoff                     { ps->rs().userPrompt = static_cast<int16_t>($2.number); }
  | T_MAILPROG name name                   { ps->mailProgram(*$2.text, *$3.text); }
  | T_MAX_VERSIONS                         { ps->rs().versionsToKeep = 10; }
  | T_MAX_VERSIONS T_NUMBER                { ps->rs().versionsToKeep = $2.number; }
  | T_DPORT                                { ps->rs().dataPort = 2323; }
  | T_DPORT T_NUMBER                       { ps->rs().dataPort = $2.number; }
  | T_RL_COMPRESSION onoffnum              { ps->rs().rlCompression = $2.number; }
  | T_MULTIPLEXING                         { ps->multiplexing(1); }
  | T_MULTIPLEXING T_NUMBER                { ps->multiplexing($2.number); }
  | T_MAX_SESSIONS                         { ps->rs().sessions = 1; }
  | T_MAX_SESSIONS T_NUMBER                { ps->rs().sessions = $2.number; }
  | T_MAX_ARCH_SESSIONS T_NUMBER           { ps->rs().archSessions = $2.number; }
  | T_MAX_BACK_SESSIONS T_NUMBER           { ps->rs().backSessions = $2.number; }
  | T_MAX_RESTORE_SESSIONS T_NUMBER        { ps->rs().restoreSessions = $2.number; }
  | T_CONFIG_FILE name                     { ps->configFile(*$2.text); }
  | T_SORT_FILE name                       { ps->sortFile(*$2.text); }
  | T_WLX_SCRIPT name                      { ps->wlxScript(); }
  | T_DISKBUFFSIZE                         { ps->rs().diskBuffer = 32768; }
  | T_DISKBUFFSIZE T_NUMBER                { ps->rs().diskBuffer = $2.number; }
  | T_VORNBUFFSIZE                         { ps->rs().vornBuffer = 131072; }
  | T_VORNBUFFSIZE T_NUMBER                { ps->rs().vornBuffer = $2.number; }
  | T_FSYNC                                { ps->rs().fsyncCount = 10; }
  | T_FSYNC T_NUMBER                       { ps->rs().fsyncCount = $2.number; }
  | T_BACKAGENT name                       { ps->agent(*$2.text); }
  | T_RETRY                                { ps->rs().retries = 3; }
  | T_RETRY T_NUMBER                       { ps->rs().retries = $2.number; }
  | T_TCPWAIT                              { ps->rs().tcpWait = 1; }
  | T_TCPWAIT T_NUMBER                     { ps->rs().tcpWait = $2.number; }
  | T_FILE_RETRIES                         { ps->rs().fileRetries = 3; }
  | T_FILE_RETRIES T_NUMBER                { ps->rs().fileRetries = static_cast<int16_t>($2.number); }
  | T_FILESONCONTR                         { ps->rs().filesPerControl = 0; }
  | T_FILESONCONTR T_NUMBER                { ps->rs().filesPerControl = static_cast<int16_t>($2.number); }
  | T_SNMPTRAP host T_WORD level           { ps->snmpTrap(*$2.text, *$3.text, $4.number); }
  | T_LOG_SERVER T_WORD level              { ps->logServer(*$2.text, $3.number); }
  | T_PERF_MONITOR host T_NUMBER           { ps->perfMonitor(*$2.text, $3.number); }
  | server
  | error                                  { yyerrok; yyclearin; }
  ;

onoff
  : T_ON                                   { $$.number = 1; }
  | T_NO                                   { $$.number = 0; }
  ;

onoffnum
  : onoff
  | T_NUMBER
  ;

level
  : %empty                                 { $$.number = 2; }
  | T_ERROR                                { $$.number = 3; }
  | T_WARN                                 { $$.number = 2; }
  | T_DETAIL                               { $$.number = 1; }
  ;

host
  : T_DOTTED
  | T_WORD
  ;

name
  : T_WORD
  | T_PATH
  ;

id
  : T_WORD
  | T_DIGITWORD
  ;

names
  : name                                   { ps->startWords(*$1.text); }
  | names name                             { ps->addWord(*$2.text); }
  ;

ids
  : id                                     { ps->startWords(*$1.text); }
  | ids id                                 { ps->addWord(*$2.text); }
  ;

server
  : server_kw                              { ps->endServer(nullptr, false); }
  | server_kw server_options               { ps->endServer(nullptr, true); }
  | server_kw T_WORD                       { ps->endServer($2.text, false); }
  | server_kw id server_options            { ps->endServer($2.text, true); }
  ;

server_kw
  : T_SERVER                               { ps->beginServer(); }
  ;

server_options
  : server_option
  | server_options server_option
  ;

server_option
  : T_SESSIONS                             { ps->server().sessions = 1; }
  | T_SESSIONS T_NUMBER                    { ps->server().sessions = static_cast<int16_t>($2.number); }
  | T_PASSWORDREQUIRED onoff               { ps->server().passwordRequired = static_cast<int16_t>($2.number); }
  | T_PASSWORDGENERATE onoff               { ps->server().passwordGenerate = static_cast<int16_t>($2.number); }
  | T_VORNNODE                             { ps->vornNode(nullptr); }
  | T_VORNNODE id                          { ps->vornNode($2.text); }
  | T_BACKUPMGTCLASS ids                   { ps->classes(9); }
  | T_ARCHIVEMGTCLASS ids                  { ps->classes(10); }
  | T_USE_AT                               { ps->clearDays(); }
    days
  | T_USE_AT2                              { ps->clearDays(); }
    spec spec spec                         { ps->useAt2Done(); }
  ;

days
  : T_NUMBER                               { ps->setDay($1.number); }
  | days T_NUMBER                          { ps->setDay($2.number); }
  ;

spec
  : spec_item
  | spec ',' spec_item
  ;

spec_item
  : '*'                                    { ps->firstUseAt2("", true); }
  | T_NUMBER                               { ps->firstUseAt2(*$1.text, false); }
  | T_DIGITWORD                            { ps->firstUseAt2(*$1.text, false); }
  | T_NUMBER '-' T_NUMBER                  { ps->firstUseAt2(*$1.text, false); }
  ;

%%
