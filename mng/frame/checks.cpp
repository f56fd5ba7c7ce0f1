/*
 * checks.cpp - the input checks console programs run on decoded form values
 * before they change anything; a failed check prints the program's error
 * page naming the field, and the caller ends with status 0.
 *
 * Kept as UTF-8; the build converts this file to EUC-JP.
 */
#include "mgframe.h"

bool input_string_length_users(const mg_err_style &st, size_t min, size_t max,
                               std::string_view value, std::string_view label)
{
    if (value.size() < min) {
        mg_error_checkout(st, label, "が短すぎます。");
        return false;
    }
    if (value.size() > max) {
        mg_error_checkout(st, label, "が長すぎます。");
        return false;
    }
    return true;
}

bool input_check_limit(const mg_err_style &st, long min, long max, std::string_view value,
                       std::string_view label)
{
    long v = 0;
    bool ok = value.size() <= 11;
    for (char c : value) {
        if (c < '0' || c > '9' || !ok) {
            ok = false;
            break;
        }
        v = v * 10 + (c - '0');
    }
    if (ok && v >= min && v <= max)
        return true;
    mg_error_checkout(st, label, "の入力エラーです。");
    return false;
}

bool input_ascii_check(const mg_err_style &st, std::string_view value, std::string_view label)
{
    for (unsigned char c : value)
        if (c != '\n' && c != '\r' && (c < 0x20 || c > 0x7E)) {
            mg_error_checkout(st, label, "の入力文字エラーです。");
            return false;
        }
    return true;
}
