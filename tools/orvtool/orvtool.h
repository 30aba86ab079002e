// orvtool: the administrator's command line over orvclient.
//
//   orvtool --host A [--port 4433] [--ca FILE] --user U [--password-env VAR] COMMAND ARGS
//
//   list-users                 one user name per line
//   create-user NAME ACL       password from --new-password-env VAR, else asked twice
//   remove-user NAME
//   block NAME | unblock NAME
//   get-acl NAME               prints "DECIMAL 0xHEX"
//   grant NAME WORD            in U's own account: NAME's grant word (0x1 read,
//                              0x2 write, 0x4 rename/remove, 0x8 list)
//   read OBJECT                the raw bytes on standard output
//   write OBJECT FILE          FILE "-" reads standard input
//   rm OBJECT | mv OLD NEW
//
// ACL and WORD are decimal or 0x-hexadecimal. Secrets never come from the
// command line: the password is read from the named environment variable,
// or asked on the terminal without echo. Without --ca the CA file is the
// deployment file's `hsmcafile`.
//
// Exit codes: 0 success; 1 an operation failed (stderr names the operation
// and the library's code); 2 a usage error.
#pragma once

namespace orvtool {

int Run(int argc, char** argv);

}  // namespace orvtool
