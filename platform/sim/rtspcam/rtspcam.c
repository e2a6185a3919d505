/* A network camera for the virtual appliance: a small RTSP server on gst-rtsp-server
 * that serves generated test patterns.
 *
 *   tvlrtspcam [--address 127.0.0.1] [--port 8554] [--user cam --password secret]
 *
 * Mounts:
 *   /h264     H.264 test pattern (payload type 96)
 *   /h265     H.265 test pattern (payload type 96)
 *   /mjpeg    Motion JPEG, a codec the appliance does not record
 * With --user and --password every mount asks for them (401 and basic authentication);
 * without, every mount is open.
 *
 * Prints "ready <port>" on standard output once it listens. It ends on SIGTERM or
 * SIGINT, and when the process that started it goes away. */
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <glib-unix.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>

#define VIDEO "videotestsrc is-live=true pattern=ball ! video/x-raw,format=I420,width=320,height=240,framerate=15/1 ! "

static const char *const kH264 =
    "( " VIDEO "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=15 ! rtph264pay name=pay0 pt=96 config-interval=1 )";
static const char *const kH265 =
    "( " VIDEO "x265enc tune=zerolatency speed-preset=ultrafast key-int-max=15 ! rtph265pay name=pay0 pt=96 config-interval=1 )";
static const char *const kMjpeg = "( " VIDEO "jpegenc ! rtpjpegpay name=pay0 pt=26 )";

static gboolean on_signal(gpointer loop) {
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

/* Users of `role` may play the mount: "anonymous" is everyone, "viewer" needs the
 * user name and password. */
static void mount(GstRTSPMountPoints *mounts, const char *path, const char *launch, const char *role) {
  GstRTSPMediaFactory *f = gst_rtsp_media_factory_new();
  gst_rtsp_media_factory_set_launch(f, launch);
  gst_rtsp_media_factory_add_role(f, role, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                                  GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, NULL);
  gst_rtsp_mount_points_add_factory(mounts, path, f);
}

int main(int argc, char **argv) {
  const char *address = "127.0.0.1", *port = "8554", *user = NULL, *password = NULL;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  gst_init(&argc, &argv);
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--address") == 0) address = argv[i + 1];
    else if (strcmp(argv[i], "--port") == 0) port = argv[i + 1];
    else if (strcmp(argv[i], "--user") == 0) user = argv[i + 1];
    else if (strcmp(argv[i], "--password") == 0) password = argv[i + 1];
    else {
      fprintf(stderr, "tvlrtspcam: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  GMainLoop *loop = g_main_loop_new(NULL, FALSE);
  GstRTSPServer *server = gst_rtsp_server_new();
  gst_rtsp_server_set_address(server, address);
  gst_rtsp_server_set_service(server, port);
  GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(server);
  const char *role = user && password ? "viewer" : "anonymous";
  mount(mounts, "/h264", kH264, role);
  mount(mounts, "/h265", kH265, role);
  mount(mounts, "/mjpeg", kMjpeg, role);
  g_object_unref(mounts);

  /* Without a default token an unknown client is asked for credentials. */
  GstRTSPAuth *auth = gst_rtsp_auth_new();
  if (user && password) {
    GstRTSPToken *viewer = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "viewer", NULL);
    gchar *basic = gst_rtsp_auth_make_basic(user, password);
    gst_rtsp_auth_add_basic(auth, basic, viewer);
    g_free(basic);
    gst_rtsp_token_unref(viewer);
  } else {
    GstRTSPToken *anon = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "anonymous", NULL);
    gst_rtsp_auth_set_default_token(auth, anon);
    gst_rtsp_token_unref(anon);
  }
  gst_rtsp_server_set_auth(server, auth);
  g_object_unref(auth);
  if (gst_rtsp_server_attach(server, NULL) == 0) {
    fprintf(stderr, "tvlrtspcam: cannot listen on %s:%s\n", address, port);
    return 1;
  }
  printf("ready %d\n", gst_rtsp_server_get_bound_port(server));
  fflush(stdout);
  g_unix_signal_add(SIGTERM, on_signal, loop);
  g_unix_signal_add(SIGINT, on_signal, loop);
  g_main_loop_run(loop);
  g_object_unref(server);
  g_main_loop_unref(loop);
  return 0;
}
