// The notifications area: a signed-in user's menu badge counts, read and cleared menu by menu. Any
// signed-in user; each reads and moves only their own cursors. The routes answer GET and POST alike.
#include "org/kivs_notification.h"
#include "routes/kivs_drogon_route_tables.h"

KivsRouteTable kivsNotificationsRoutes()
{
    const unsigned getPost = KivsDrogonGet | KivsDrogonPost;
    return {
        {"/api/v2/notifications/menu-counts/read", getPost, kivsBind(&KivsNotificationService::notificationCounts)},
        {"/api/v2/notifications/menu-counts/clear", getPost,
         kivsBind(&KivsNotificationService::clearNotificationMenu)},
    };
}
