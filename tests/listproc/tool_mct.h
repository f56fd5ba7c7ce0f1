// What the list test tools share: logging prepared and an MCT for one list
// of one domain with the engine's default settings, as a posting gets it.
#ifndef TOOL_MCT_H
#define TOOL_MCT_H

#include "mlctl.h"

#include <cstring>
#include <memory>

inline std::unique_ptr<MCT> tool_mct(const char *domain, const char *list)
{
    svclog_init(8, &g_logh, 0);
    get_path_listproc();
    auto m = std::make_unique<MCT>();
    memset(m.get(), 0, sizeof(MCT));
    strncpy_(m->domain, domain, sizeof m->domain);
    strncpy_(m->mlname, list, sizeof m->mlname);
    ml_default_mlit(&m->loc_mlit);
    return m;
}

#endif
