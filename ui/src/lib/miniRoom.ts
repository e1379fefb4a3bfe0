// While the mini player floats over the lower corner of the main area, the
// views that scroll leave room below their last control, so that every control
// can be scrolled clear of it. The shell sets the room (the mini player's
// height, its distance from the bottom and a gap) on the main area.

export const MINI_ROOM_VAR = "--mini-room";
export const MINI_GAP_PX = 16;

// A view's own 24 px bottom padding plus that room.
export const ROOM_BELOW_MINI = "pb-[calc(1.5rem_+_var(--mini-room,0px))]";
