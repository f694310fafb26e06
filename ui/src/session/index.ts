export * from './types';
export * from './code';
export * from './signaling';
export * from './agentSession';
export * from './controller';
