// The page's fixed frame (title bar, sidebar, live drawer) is drawn in layers
// of its own from the first frame. Without them WebKit keeps it in the page's
// base layer until the first animation starts (the loading indicators of the
// live-stream lists, once the channel list is on screen), then moves it into
// new layers that show empty until they are painted: the list, already on
// screen, went dark for a tenth to a third of a second (longer under load).
export const OWN_LAYER = "will-change-transform";
