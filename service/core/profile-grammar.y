/* Grammar of the job profile language: a sequence of statements, line ends are
 * blanks. Every statement position accepts the error form, which reports the
 * error, drops the token it was found at and goes on with the next statement.
 * The effects of the statements live in ProfileParse; this file only matches.
 */
%define api.pure full
%define api.prefix {profile_yy}
%define api.value.type {kestel::ProfileValue}
%lex-param {void* scanner}
%parse-param {void* scanner} {kestel::ProfileParse* ps}
%define parse.error simple

%code requires {
#include "service/core/profile-parse.h"
}

%code {
int profile_yylex(PROFILE_YYSTYPE* lval, void* scanner);
static void profile_yyerror(void*, kestel::ProfileParse* ps, const char*) { ps->syntaxError(); }
using kestel::ProfileParse;
}

%token T_ON T_NO T_APPEND T_BACKUPIDPREFIX T_REDOLOG_COPIES T_BATCH T_FRONTEND
%token T_BACKEND T_REPORT T_TRACE T_TRACEFILE T_TRACEMAX T_PASSWORDREQUIRED
%token T_PASSWORDGENERATE T_VORNNODE T_MAX_VERSIONS T_SESSIONS T_MAX_SESSIONS
%token T_MAX_ARCH_SESSIONS T_MAX_BACK_SESSIONS T_MAX_RESTORE_SESSIONS T_SERVER
%token T_BACKUPMGTCLASS T_ARCHIVEMGTCLASS T_CONFIG_FILE T_SORT_FILE T_WLX_SCRIPT
%token T_USE_AT T_USE_AT2 T_BACKAGENT T_MAILPROG T_RETRY T_TCPWAIT T_SNMPTRAP
%token T_LOG_SERVER T_PERF_MONITOR T_EXITONERROR T_USERPROMPT T_DPORT
%token T_RL_COMPRESSION T_MULTIPLEXING T_END T_DISKBUFFSIZE T_VORNBUFFSIZE
%token T_BUFFSIZE T_FSYNC T_ERROR T_DETAIL T_WARN T_FILE_RETRIES T_FILESONCONTR
%token T_ALL T_PASSWORD T_CONFIG T_SYSCALL T_DEBUG T_BACKINT T_DASH_PASSWORD
%token T_DASH_CONFIG T_DASH_SYSCALL T_DASH_DEBUG T_DASH_BACKINT T_DISKSORTING
%token T_STRING T_NINE_DIGITS T_NUMBER T_DOTTED T_WORD T_DIGITWORD T_PATH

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
  | T_BATCH onoff                          { ps->param().batch = $2.number; }
  | T_FRONTEND names                       { ps->frontend(); }
  | T_BACKEND names                        { ps->backend(); }
  | T_REPORT onoffnum                      { ps->param().report = $2.number; }
  | T_TRACE T_ON                           { ps->trace(60, false); }
  | T_TRACE T_NO                           { ps->trace(0, false); }
  | T_TRACE T_NUMBER                       { ps->trace($2.number, false); }
  | T_TRACE T_APPEND                       { ps->trace(60, true); }
  | T_TRACEFILE name                       { ps->tracefile(*$2.text); }
  | T_TRACEMAX                             { ps->param().tracemax = 102400; }
  | T_TRACEMAX T_NUMBER                    { ps->param().tracemax = $2.number; }
  | T_MAX_VERSIONS                         { ps->param().max_versions = 10; }
  | T_MAX_VERSIONS T_NUMBER                { ps->param().max_versions = $2.number; }
  | T_MAX_SESSIONS                         { ps->param().max_sessions = 1; }
  | T_MAX_SESSIONS T_NUMBER                { ps->param().max_sessions = $2.number; }
  | T_MAX_ARCH_SESSIONS T_NUMBER           { ps->param().max_arch_sessions = $2.number; }
  | T_MAX_BACK_SESSIONS T_NUMBER           { ps->param().max_back_sessions = $2.number; }
  | T_MAX_RESTORE_SESSIONS T_NUMBER        { ps->param().max_restore_sessions = $2.number; }
  | T_CONFIG_FILE T_STRING                 { ps->configFile(*$2.text); }
  | T_CONFIG_FILE name                     { ps->configFile(*$2.text); }
  | T_SORT_FILE name                       { ps->sortFile(*$2.text); }
  | T_WLX_SCRIPT name                      { }
  | T_DISKBUFFSIZE                         { ps->param().diskbuffsize = 32768; }
  | T_DISKBUFFSIZE T_NUMBER                { ps->param().diskbuffsize = ProfileParse::bufferSize($2.number, 32768); }
  | T_VORNBUFFSIZE                         { ps->param().vornbuffsize = 131072; }
  | T_VORNBUFFSIZE T_NUMBER                { ps->param().vornbuffsize = ProfileParse::bufferSize($2.number, 131072); }
  | T_BUFFSIZE                             { ps->param().buffsize = 32768; }
  | T_BUFFSIZE T_NUMBER                    { ps->param().buffsize = ProfileParse::bufferSize($2.number, 32768); }
  | T_FSYNC                                { ps->param().fsync = 10; }
  | T_FSYNC T_NUMBER                       { ps->param().fsync = $2.number; }
  | T_BACKAGENT name                       { ps->backAgent(); }
  | T_MAILPROG name name                   { ps->mailprog(*$2.text, *$3.text); }
  | T_RETRY                                { ps->param().retry = 3; }
  | T_RETRY T_NUMBER                       { ps->param().retry = $2.number; }
  | T_TCPWAIT                              { ps->param().tcpwait = 1; }
  | T_TCPWAIT T_NUMBER                     { ps->param().tcpwait = $2.number; }
  | T_FILE_RETRIES                         { ps->param().file_retries = 3; }
  | T_FILE_RETRIES T_NUMBER                { ps->param().file_retries = $2.number; }
  | T_FILESONCONTR                         { ps->param().filesoncontr = 0; }
  | T_FILESONCONTR T_NUMBER                { ps->param().filesoncontr = $2.number; }
  | T_SNMPTRAP host T_WORD level           { ps->snmpTrap(*$2.text, *$3.text, $4.number); }
  | T_LOG_SERVER T_WORD level              { ps->logServer(*$2.text, $3.number); }
  | T_PERF_MONITOR host T_NUMBER           { ps->perfMonitor(); }
  | T_DPORT                                { }
  | T_DPORT T_NUMBER                       { }
  | T_RL_COMPRESSION onoffnum              { ps->param().rl_compression = $2.number; }
  | T_MULTIPLEXING                         { ps->multiplexing(1); }
  | T_MULTIPLEXING T_NUMBER                { ps->multiplexing($2.number); }
  | T_EXITONERROR onoffnum                 { ps->param().exitonerror = $2.number; }
  | T_USERPROMPT onoff                     { ps->param().userprompt = $2.number; }
  | T_DISKSORTING onoff                    { ps->param().disksorting = $2.number; }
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

server
  : T_SERVER id                            { ps->beginNamedServer(*$2.text); }
    server_statements                      { ps->endServer(); }
  | T_SERVER                               { ps->beginDefaultServer(); }
    server_statements                      { ps->endServer(); }
  | T_SERVER T_WORD                        { ps->addServer($2.text); }
  | T_SERVER                               { ps->addServer(nullptr); }
  ;

server_statements
  : server_statement
  | server_statements server_statement
  ;

server_statement
  : T_SESSIONS                             { ps->server().session_limit = 1; }
  | T_SESSIONS T_NUMBER                    { ps->server().session_limit = $2.number; }
  | T_PASSWORDREQUIRED onoff               { ps->server().password_required = $2.number; }
  | T_PASSWORDGENERATE onoff               { }
  | T_VORNNODE                             { ps->vornNode(nullptr); }
  | T_VORNNODE id                          { ps->vornNode($2.text); }
  | T_BACKUPMGTCLASS backup_classes
  | T_ARCHIVEMGTCLASS archive_classes
  | T_USE_AT                               { ps->server().clearDays(); }
    days
  | T_USE_AT2 spec spec spec
  ;

backup_classes
  : id                                     { ps->backupClass(*$1.text); }
  | backup_classes id                      { ps->backupClass(*$2.text); }
  ;

archive_classes
  : id                                     { ps->archiveClass(*$1.text); }
  | archive_classes id                     { ps->archiveClass(*$2.text); }
  ;

days
  : T_NUMBER                               { ps->server().setDay($1.number, 1); }
  | days T_NUMBER                          { ps->server().setDay($2.number, 1); }
  ;

spec
  : spec_item
  | spec ',' spec_item
  ;

spec_item
  : '*'
  | T_NUMBER
  | T_NUMBER '-' T_NUMBER
  ;

%%
