/*
 * zad_escape.h - escaping of outside text for the directory, for the
 * library and for programs that search the directory over connections of
 * their own (the console).  C++ only.
 */
#ifndef ZAD_ESCAPE_H
#define ZAD_ESCAPE_H

#include <string>
#include <string_view>

/* Escapes a name for a DN attribute value (RFC 4514), NUL included. */
std::string zad_dn_escape(std::string_view value);
/* Escapes a value for an LDAP filter (RFC 4515): * ( ) \ NUL. */
std::string zad_filter_escape(std::string_view value);

#endif
