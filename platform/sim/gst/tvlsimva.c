/* Stand-ins for the appliance's VA-API GStreamer elements, for a machine without a
 * VA driver: each element is a bin over Debian's software elements with the same
 * name, pads and the properties the system sets, so the appliance's pipeline texts
 * run here unchanged.
 *
 *   vah264dec, vah265dec     parser and libav decoder
 *   vapostproc               turn (video-direction, as videoflip), convert and scale;
 *                            the caps after it choose size and format (NV12)
 *   vah264enc, vah264lpenc   x264enc at the ultrafast preset; bitrate in kbit/s
 *   mppvideodec              the camera viewer's hardware decoder: libav's H.264 or
 *                            H.265 decoder, chosen by the caps it receives, and a
 *                            converter to a format the display takes
 *
 * Put this folder's build output on GST_PLUGIN_PATH to use them. */
#define PACKAGE "tarvelle"
#include <gst/gst.h>

/* GObject reserves id 0, so PROP_0 can mark the table rows that have no property. */
enum { PROP_0, PROP_BITRATE, PROP_VIDEO_DIRECTION };

typedef struct {
  const char *name;
  const char *description; /* the inner chain; its element "inner" takes the property */
  int property;
  const char *klass;
} SimElement;

/* The types keep pointers to these rows for as long as the process runs, so the table must stay
   static. A new row is enough to add an element, as plugin_init walks the table. */
static const SimElement kElements[] = {
    {"vah264dec", "h264parse ! avdec_h264", PROP_0, "Codec/Decoder/Video/Hardware"},
    {"vah265dec", "h265parse ! avdec_h265", PROP_0, "Codec/Decoder/Video/Hardware"},
    {"vapostproc", "videoflip name=inner ! videoconvert ! videoscale", PROP_VIDEO_DIRECTION,
     "Filter/Converter/Video/Scaler/Hardware"},
    {"vah264enc", "videoconvert ! x264enc name=inner speed-preset=ultrafast", PROP_BITRATE,
     "Codec/Encoder/Video/Hardware"},
    {"vah264lpenc", "videoconvert ! x264enc name=inner speed-preset=ultrafast", PROP_BITRATE,
     "Codec/Encoder/Video/Hardware"},
};

/* The parent struct has to come first, because GObject treats a pointer to the instance as a
   pointer to its parent. */
typedef struct {
  GstBin parent;
  /* Borrowed: the bin owns the chain once it is added. NULL when the chain could not be built. */
  GstElement *chain;
} TvlSimBin;

typedef struct {
  GstBinClass parent_class;
  /* Kept in the class because instance init receives the class but not the class data. */
  const SimElement *def;
} TvlSimBinClass;

/* Any caps are allowed here; the real limits come from the inner elements when they negotiate.
   Both kinds of bin in this plugin use these two templates. */
static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

/* Returns a new reference that the caller must release, or NULL when there is no chain or no
   element named "inner" in it. */
static GstElement *inner_of(TvlSimBin *self) {
  return self->chain ? gst_bin_get_by_name(GST_BIN(self->chain), "inner") : NULL;
}

/* Values go straight to the inner element and are not stored in the bin, so reads in
   sim_get_property show what that element really holds. Without an inner element a set has no
   effect. */
static void sim_set_property(GObject *obj, guint id, const GValue *value, GParamSpec *pspec) {
  GstElement *inner = inner_of((TvlSimBin *)obj);
  if (!inner) return;
  if (id == PROP_BITRATE) g_object_set(inner, "bitrate", g_value_get_uint(value), NULL);
  /* The inner property is an enum, which g_object_set takes as a plain int. */
  if (id == PROP_VIDEO_DIRECTION) g_object_set(inner, "video-direction", g_value_get_int(value), NULL);
  gst_object_unref(inner);
}

static void sim_get_property(GObject *obj, guint id, GValue *value, GParamSpec *pspec) {
  GstElement *inner = inner_of((TvlSimBin *)obj);
  if (!inner) return;
  if (id == PROP_BITRATE) {
    guint v = 0;
    g_object_get(inner, "bitrate", &v, NULL);
    g_value_set_uint(value, v);
  }
  if (id == PROP_VIDEO_DIRECTION) {
    gint v = 0;
    g_object_get(inner, "video-direction", &v, NULL);
    g_value_set_int(value, v);
  }
  gst_object_unref(inner);
}

/* Runs once per registered type, before its first instance; `data` is the table row that
   plugin_init put into class_data. */
static void sim_class_init(gpointer klass, gpointer data) {
  const SimElement *def = data;
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  ((TvlSimBinClass *)klass)->def = def;
  gobject_class->set_property = sim_set_property;
  gobject_class->get_property = sim_get_property;
  if (def->property == PROP_BITRATE) {
    g_object_class_install_property(
        gobject_class, PROP_BITRATE,
        g_param_spec_uint("bitrate", "Bitrate", "Target bit rate in kbit/s", 0, 2048000, 2048,
                          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  }
  if (def->property == PROP_VIDEO_DIRECTION) {
    g_object_class_install_property(
        gobject_class, PROP_VIDEO_DIRECTION,
        g_param_spec_int("video-direction", "Video direction", "Turn as videoflip's video-direction (8: auto)", 0,
                         8, 0, G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  }
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_metadata(element_class, def->name, def->klass, "Stand-in for the VA-API element of this name",
                                 "tarvelle");
}

static void sim_init(GTypeInstance *instance, gpointer klass) {
  TvlSimBin *self = (TvlSimBin *)instance;
  const SimElement *def = ((TvlSimBinClass *)klass)->def;
  GError *err = NULL;
  /* TRUE asks for ghost pads on the unlinked ends of the chain; these are the "sink" and "src"
     fetched below. */
  self->chain = gst_parse_bin_from_description(def->description, TRUE, &err);
  if (err) {
    g_warning("%s: %s", def->name, err->message);
    g_error_free(err);
  }
  /* This happens, for example, when a software element is not installed. The instance then has no
     pads, and its property calls do nothing. */
  if (!self->chain) return;
  /* Adding takes over the chain's floating reference, so no separate cleanup is needed. */
  gst_bin_add(GST_BIN(self), self->chain);
  GstPad *sink = gst_element_get_static_pad(self->chain, "sink");
  GstPad *src = gst_element_get_static_pad(self->chain, "src");
  gst_element_add_pad(GST_ELEMENT(self), gst_ghost_pad_new_from_template(
                                             "sink", sink, gst_static_pad_template_get(&sink_template)));
  gst_element_add_pad(GST_ELEMENT(self), gst_ghost_pad_new_from_template(
                                             "src", src, gst_static_pad_template_get(&src_template)));
  /* The ghost pads hold their own references to their targets; these two came from the lookups. */
  gst_object_unref(sink);
  gst_object_unref(src);
}

/* mppvideodec: the decoder is made when the first caps arrive. */
typedef struct {
  GstBin parent;
  /* A pass-through element that gives the sink pad a target before the decoder is known. */
  GstElement *in;
  /* Owned by the element after gst_element_add_pad; kept so that the probe can set its target
     later. */
  GstPad *src;
  gboolean linked;
} TvlSimMpp;

typedef struct {
  GstBinClass parent_class;
} TvlSimMppClass;

/* Runs in the streaming thread for each event that leaves `in`. Events before the caps, such as
   stream-start, pass with OK; they are sticky, so the pad sends them again once it is linked. The
   first usable caps event builds the decoder. */
static GstPadProbeReturn mpp_on_event(GstPad *pad, GstPadProbeInfo *info, gpointer data) {
  TvlSimMpp *self = data;
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS || self->linked) return GST_PAD_PROBE_OK;
  GstCaps *caps = NULL;
  /* The caps remain owned by the event and must not be released here; `media` points into them. */
  gst_event_parse_caps(event, &caps);
  const gchar *media = gst_structure_get_name(gst_caps_get_structure(caps, 0));
  const gchar *decoder = NULL;
  if (g_str_equal(media, "video/x-h264")) decoder = "avdec_h264";
  if (g_str_equal(media, "video/x-h265")) decoder = "avdec_h265";
  if (!decoder) {
    GST_ELEMENT_ERROR(self, STREAM, CODEC_NOT_FOUND, ("mppvideodec: no decoder for %s", media), (NULL));
    /* The event stops here and the probe stays in place, so later caps can still pick a decoder. */
    return GST_PAD_PROBE_DROP;
  }
  GstElement *dec = gst_element_factory_make(decoder, NULL);
  GstElement *conv = gst_element_factory_make("videoconvert", NULL);
  gst_bin_add_many(GST_BIN(self), dec, conv, NULL);
  gst_element_link(dec, conv);
  GstPad *dec_sink = gst_element_get_static_pad(dec, "sink");
  gst_pad_link(pad, dec_sink);
  gst_object_unref(dec_sink);
  GstPad *conv_src = gst_element_get_static_pad(conv, "src");
  /* From here on the bin's source pad leads to the converter's output; until now it had no target. */
  gst_ghost_pad_set_target(GST_GHOST_PAD(self->src), conv_src);
  gst_object_unref(conv_src);
  /* New elements start in the NULL state and must catch up with the bin. The converter goes first,
     so it is ready when the decoder starts to push. */
  gst_element_sync_state_with_parent(conv);
  gst_element_sync_state_with_parent(dec);
  self->linked = TRUE;
  /* Removing the probe still lets this caps event travel on, now into the decoder. The choice is
     final for the instance: later caps reach the same decoder. */
  return GST_PAD_PROBE_REMOVE;
}

static void mpp_class_init(gpointer klass, gpointer data) {
  (void)data;
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_metadata(element_class, "mppvideodec", "Codec/Decoder/Video/Hardware",
                                 "Stand-in for the hardware video decoder of the appliance", "tarvelle");
}

static void mpp_init(GTypeInstance *instance, gpointer klass) {
  (void)klass;
  TvlSimMpp *self = (TvlSimMpp *)instance;
  self->in = gst_element_factory_make("identity", NULL);
  gst_bin_add(GST_BIN(self), self->in);
  GstPad *in_sink = gst_element_get_static_pad(self->in, "sink");
  GstPad *in_src = gst_element_get_static_pad(self->in, "src");
  gst_element_add_pad(GST_ELEMENT(self),
                      gst_ghost_pad_new_from_template("sink", in_sink, gst_static_pad_template_get(&sink_template)));
  /* The pad exists from the start without a target, so a pipeline can link it before any caps have
     arrived. */
  self->src = gst_ghost_pad_new_no_target_from_template("src", gst_static_pad_template_get(&src_template));
  gst_element_add_pad(GST_ELEMENT(self), self->src);
  /* The probe holds no reference to `self`; the pad belongs to an element inside this bin. */
  gst_pad_add_probe(in_src, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, mpp_on_event, self, NULL);
  gst_object_unref(in_sink);
  gst_object_unref(in_src);
}

/* Type names are unique in the process and cannot be registered twice, so an existing type is
   reused. */
static gboolean register_mpp(GstPlugin *plugin) {
  GType type = g_type_from_name("TvlSim_mppvideodec");
  if (!type) {
    GTypeInfo info = {0};
    info.class_size = sizeof(TvlSimMppClass);
    info.class_init = mpp_class_init;
    info.instance_size = sizeof(TvlSimMpp);
    info.instance_init = mpp_init;
    type = g_type_register_static(GST_TYPE_BIN, "TvlSim_mppvideodec", &info, 0);
  }
  /* Rank NONE keeps automatic selection, as in decodebin, from picking the element; a pipeline has
     to name it. */
  return gst_element_register(plugin, "mppvideodec", GST_RANK_NONE, type);
}

/* Registers one type per table row, all with the same init functions; class_data is what sets them
   apart. The first failure makes the whole plugin fail to load. */
static gboolean plugin_init(GstPlugin *plugin) {
  for (gsize i = 0; i < G_N_ELEMENTS(kElements); ++i) {
    const SimElement *def = &kElements[i];
    gchar *type_name = g_strdup_printf("TvlSim_%s", def->name);
    GType type = g_type_from_name(type_name);
    if (!type) {
      GTypeInfo info = {0};
      info.class_size = sizeof(TvlSimBinClass);
      info.class_init = sim_class_init;
      info.class_data = def;
      info.instance_size = sizeof(TvlSimBin);
      info.instance_init = sim_init;
      type = g_type_register_static(GST_TYPE_BIN, type_name, &info, 0);
    }
    /* The type system keeps its own copy of the name. */
    g_free(type_name);
    if (!gst_element_register(plugin, def->name, GST_RANK_NONE, type)) return FALSE;
  }
  return register_mpp(plugin);
}

/* The macro also reads PACKAGE, which must be defined above. The plugin name has to match the
   library's file name (libgsttvlsimva.so), as the loader derives the symbol it looks up from that. */
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, tvlsimva, "Stand-ins for the VA-API elements", plugin_init,
                  "1.0", "Proprietary", "tarvelle", "tarvelle")
