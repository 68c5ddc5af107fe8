// The card that asks for read access to the user's files. Linux has no such permission: the
// probe always answers granted, so this form of the card renders nothing in either variant
// (the settings page and the first-run scope step keep their place for it).
export function FullDiskAccessCard(_props: { variant: 'settings' | 'onboarding' }) {
  return null;
}
