/* Resource numbers shared by the resource script and the window's code (plain C for windres). */
#ifndef LUMISET_RESOURCE_IDS_H
#define LUMISET_RESOURCE_IDS_H

#define LUMISET_APP_ICON 1

#ifdef __cplusplus
namespace lumiset {
inline constexpr int kAppIconId = LUMISET_APP_ICON;
}  // namespace lumiset
#endif

#endif
