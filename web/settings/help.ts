// The help card: nine topics, at most one open.

export const helpTopics = ['calls', 'sound', 'verify', 'share', 'notify', 'files', 'lan', 'habits', 'privacy'] as const;
export type Topic = (typeof helpTopics)[number];

export const topicTitle = (topic: Topic): string => `help_${topic}_title`;
// The desktop's own sound answer replaces the phone's.
export const topicBody = (topic: Topic): string => (topic === 'sound' ? 'desktop_help_sound_body' : `help_${topic}_body`);

export const toggleTopic = (open: Topic | null, clicked: Topic): Topic | null => (open === clicked ? null : clicked);
