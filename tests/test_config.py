"""Process-wide configuration: defaults, limits, validation order, atomic updates."""

import threading

import pytest

import _velostrom
from conftest import DEFAULT_CONFIG


def test_defaults_in_fixed_key_order():
    config = _velostrom.get_config()
    assert list(config.items()) == list(DEFAULT_CONFIG.items())
    assert type(config["io_uring_sqpoll"]) is bool
    assert _velostrom.get_config() is not config


def test_configure_sets_given_keys_only():
    assert _velostrom.configure({}) is None
    assert _velostrom.get_config() == DEFAULT_CONFIG

    _velostrom.configure({"io_worker_count": 8, "buffer_size": 131072, "close_timeout_ms": 2000})
    expected = dict(DEFAULT_CONFIG, io_worker_count=8, buffer_size=131072, close_timeout_ms=2000)
    assert list(_velostrom.get_config().items()) == list(expected.items())

    # A later call leaves the earlier keys alone.
    _velostrom.configure({"io_uring_sqpoll": True, "buffer_pool_max": 3})
    expected.update(io_uring_sqpoll=True, buffer_pool_max=3)
    assert _velostrom.get_config() == expected


def test_unknown_keys_and_debug_log_are_ignored():
    _velostrom.configure({"enable_debug_log": True, "no_such_option": object(), 5: "x"})
    assert _velostrom.get_config() == DEFAULT_CONFIG


def test_dict_subclass_is_accepted():
    class Options(dict):
        pass

    _velostrom.configure(Options(buffer_size=4096))
    assert _velostrom.get_config()["buffer_size"] == 4096


@pytest.mark.parametrize("options", [
    {"io_worker_count": 128},
    {"io_worker_count": 0},
    {"close_timeout_ms": 1},
    {"close_timeout_ms": 30000},
    {"io_uring_queue_depth": 1},
    {"io_uring_queue_depth": 4096},
    {"buffer_size": 1},
    {"buffer_pool_max": 1},
    {"handle_pool_max_per_key": 2048},
    {"handle_pool_max_per_key": 5, "handle_pool_max_total": 5},
    {"handle_pool_max_total": 2**64 - 1},
    {"io_uring_sqpoll": True},
])
def test_limits_accepted(options):
    _velostrom.configure(options)
    assert _velostrom.get_config() == dict(DEFAULT_CONFIG, **options)


@pytest.mark.parametrize("bad", [
    {"close_timeout_ms": 0},
    {"close_timeout_ms": 30001},
    {"io_uring_queue_depth": 0},
    {"io_uring_queue_depth": 4097},
    {"buffer_size": 0},
    {"buffer_pool_max": 0},
    {"handle_pool_max_per_key": 0},
    {"handle_pool_max_total": 0},
    {"handle_pool_max_per_key": 4096},                      # above the stored total
    {"handle_pool_max_total": 10},                          # below the stored per-key limit
    {"handle_pool_max_per_key": 20, "handle_pool_max_total": 10},
])
def test_invalid_configuration_changes_nothing(bad):
    _velostrom.configure({"buffer_size": 4096})
    before = _velostrom.get_config()
    with pytest.raises(ValueError) as info:
        # A valid key beside the bad one must not be stored either.
        _velostrom.configure(dict({"io_worker_count": 3, "buffer_pool_max": 9}, **bad))
    assert info.value.args == ("Invalid configuration",)
    assert _velostrom.get_config() == before


def test_worker_count_limit_is_checked_before_later_keys():
    with pytest.raises(ValueError) as info:
        _velostrom.configure({"io_worker_count": 129})
    assert info.value.args == ("io_worker_count must be 0-128",)

    # buffer_size (None would fail to convert) and close_timeout_ms (out of range) come later.
    for later in ({"buffer_size": None}, {"close_timeout_ms": 0}, {"io_uring_sqpoll": 1}):
        with pytest.raises(ValueError) as info:
            _velostrom.configure(dict({"io_worker_count": 200}, **later))
        assert info.value.args == ("io_worker_count must be 0-128",)
    assert _velostrom.get_config() == DEFAULT_CONFIG


def test_earlier_keys_are_converted_before_the_worker_count_check():
    with pytest.raises(RuntimeError):
        _velostrom.configure({"io_worker_count": 200, "handle_pool_max_total": None})
    assert _velostrom.get_config() == DEFAULT_CONFIG


@pytest.mark.parametrize("bad", [
    {"io_uring_sqpoll": 1},
    {"io_uring_sqpoll": 0},
    {"io_uring_sqpoll": None},
    {"io_uring_sqpoll": "yes"},
    {"buffer_size": None},
    {"buffer_size": -1},
    {"buffer_size": 1.5},
    {"buffer_size": "4096"},
    {"buffer_size": 2**64},
    {"close_timeout_ms": 2**32},
    {"io_worker_count": -1},
    {"io_uring_queue_depth": [1]},
])
def test_unconvertible_values_raise_runtime_error(bad):
    with pytest.raises(RuntimeError):
        _velostrom.configure(dict(bad, buffer_pool_max=7))
    assert _velostrom.get_config() == DEFAULT_CONFIG


def test_sqpoll_with_other_key_stores_nothing():
    with pytest.raises(RuntimeError):
        _velostrom.configure({"buffer_size": 65536 * 2, "io_uring_sqpoll": 1})
    assert _velostrom.get_config()["buffer_size"] == 65536


def test_reset_config_restores_defaults():
    _velostrom.configure({
        "handle_pool_max_per_key": 1, "handle_pool_max_total": 1, "io_worker_count": 2,
        "buffer_pool_max": 1, "buffer_size": 1, "close_timeout_ms": 1,
        "io_uring_queue_depth": 1, "io_uring_sqpoll": True,
    })
    assert _velostrom.reset_config() is None
    assert list(_velostrom.get_config().items()) == list(DEFAULT_CONFIG.items())


def test_set_worker_count_checks_only():
    assert _velostrom.set_worker_count(128) is None
    assert _velostrom.set_worker_count(0) is None
    assert _velostrom.set_worker_count(5) is None
    with pytest.raises(RuntimeError) as info:
        _velostrom.set_worker_count(129)
    assert str(info.value) == "worker count must be 0 (auto) or 1-128"
    assert _velostrom.get_config()["io_worker_count"] == 0


def test_handle_pool_limits_are_fixed():
    assert _velostrom.set_handle_pool_limits(1, 2) is None
    assert _velostrom.get_handle_pool_limits() == (64, 2048)
    _velostrom.configure({"handle_pool_max_per_key": 10, "handle_pool_max_total": 20})
    limits = _velostrom.get_handle_pool_limits()
    assert type(limits) is tuple and limits == (64, 2048)
    config = _velostrom.get_config()
    assert (config["handle_pool_max_per_key"], config["handle_pool_max_total"]) == (10, 20)
    assert _velostrom.drain_handle_pool() is None


def test_concurrent_configure_calls_lose_no_change():
    # Each thread owns one key and writes a run of values to it; whatever the interleaving,
    # every key must end with its thread's last value.
    rounds = 300
    series = {
        "handle_pool_max_per_key": [1 + i % 64 for i in range(rounds)],
        "handle_pool_max_total": [64 + i for i in range(rounds)],
        "io_worker_count": [i % 129 for i in range(rounds)],
        "buffer_pool_max": [1 + i for i in range(rounds)],
        "buffer_size": [4096 + i for i in range(rounds)],
        "close_timeout_ms": [1 + i for i in range(rounds)],
        "io_uring_queue_depth": [1 + i for i in range(rounds)],
        "io_uring_sqpoll": [i % 2 == 0 for i in range(rounds)],
    }
    barrier = threading.Barrier(len(series))
    errors = []

    def writer(key, values):
        try:
            barrier.wait(10)
            for value in values:
                _velostrom.configure({key: value})
                _velostrom.get_config()
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=writer, args=item) for item in series.items()]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors
    final = _velostrom.get_config()
    assert final == {key: values[-1] for key, values in series.items()}
