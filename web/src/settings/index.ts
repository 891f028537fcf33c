// Settings, update checks and the remote-access panel the Displays dialog embeds.
export { RemoteAccess } from "./RemoteAccess";
export { Settings, type SettingsProps } from "./Settings";
export { UpdateNotice } from "./UpdateNotice";
export { Updates, shellUpdater } from "./updates";
